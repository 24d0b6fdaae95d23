/*
 * Links the LADSPA entry point directly and requires a descriptor at index 0.
 */
#include <gtest/gtest.h>
#include <ladspa.h>
extern "C" const LADSPA_Descriptor* ladspa_descriptor(unsigned long);
TEST(Smoke, Loads) { ASSERT_NE(ladspa_descriptor(0), nullptr); }
