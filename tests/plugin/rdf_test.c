/* Reads zentiq.rdf back through liblrdf, the way LADSPA hosts with RDF
 * support do, and checks it against the plug-in library itself:
 *  - each plug-in is a ladspa:LimiterPlugin (and, with the LADSPA schema
 *    loaded, found among the Dynamics plug-ins, as a host's menu finds it);
 *  - every port of every descriptor is described, under the descriptor's
 *    port name and with the class that matches its kind;
 *  - the level ports, and only those, carry the unit dB;
 *  - the 5.1 Link Mode port has the four named scale points 0..3, and no
 *    other port has any.
 *
 *   rdf_test <zentiq.rdf> <zentiq.so> [ladspa.rdfs]
 */
#include <dlfcn.h>
#include <ladspa.h>
#include <lrdf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Failed checks are counted rather than ending the run, so one run reports all it finds; main
   turns the count into the exit status. */
static int failures = 0;

/* The message arguments are evaluated only on failure, and the first must be a string literal
   because "FAIL: " is joined to it. The do-while makes the macro one statement, so it can stand
   unbraced between if and else. Execution goes on after a failure, so later code still has to
   guard against null. */
#define CHECK(cond, ...)            \
  do {                              \
    if (!(cond)) {                  \
      printf("FAIL: " __VA_ARGS__); \
      printf("\n");                 \
      ++failures;                   \
    }                               \
  } while (0)

/* The one object of (subject, predicate, ?), or NULL; the caller frees it. */
static char* object_of(const char* subject, const char* predicate) {
  /* Fields left null act as wildcards, so zeroing the pattern leaves the object open. */
  lrdf_statement pattern = {0};
  pattern.subject = (char*)subject;
  pattern.predicate = (char*)predicate;
  lrdf_statement* found = lrdf_matches(&pattern);
  char* object = NULL;
  int count = 0;
  /* The walk goes to the end to count the matches but keeps the first object. It is copied because
     the statements are freed next. */
  for (lrdf_statement* s = found; s; s = s->next, ++count)
    if (!object) object = strdup(s->object);
  lrdf_free_statements(found);
  /* More than one value is a failure here. None is not: the caller gets NULL and decides, as the
     unit check does for ports without a unit. */
  CHECK(count <= 1, "%s has %d values of %s", subject, count, predicate);
  return object;
}

static int is_level_port(const char* name) { return strstr(name, "(dB)") != NULL; }

/* Checks one descriptor against the statements about its URI, which is the LADSPA base followed by
   the unique ID. A port adds a dot and its index, so port 6 of plug-in 5503 ends in "5503.6". */
static void check_plugin(const LADSPA_Descriptor* d) {
  char uri[128];
  snprintf(uri, sizeof uri, LADSPA_BASE "%lu", d->UniqueID);

  char* type = object_of(uri, RDF_TYPE);
  CHECK(type && strcmp(type, LADSPA_BASE "LimiterPlugin") == 0, "%s has type %s", uri, type ? type : "(none)");
  free(type);
  char* title = object_of(uri, DC_BASE "title");
  CHECK(title && strcmp(title, d->Name) == 0, "%s has title %s, library says %s", uri, title ? title : "(none)",
        d->Name);
  free(title);

  for (unsigned long p = 0; p < d->PortCount; ++p) {
    char port[160];
    snprintf(port, sizeof port, "%s.%lu", uri, p);
    const LADSPA_PortDescriptor k = d->PortDescriptors[p];
    const char* kind = LADSPA_IS_PORT_CONTROL(k) ? (LADSPA_IS_PORT_INPUT(k) ? "ControlInputPort" : "ControlOutputPort")
                                                 : (LADSPA_IS_PORT_INPUT(k) ? "AudioInputPort" : "AudioOutputPort");
    char expected[64];
    snprintf(expected, sizeof expected, LADSPA_BASE "%s", kind);

    /* With all three fields set there is no wildcard, and the match asks for exactly this
       statement. */
    lrdf_statement has = {0};
    has.subject = uri;
    has.predicate = LADSPA_BASE "hasPort";
    has.object = port;
    CHECK(lrdf_exists_match(&has), "%s does not list port %s", uri, port);

    char* ptype = object_of(port, RDF_TYPE);
    CHECK(ptype && strcmp(ptype, expected) == 0, "%s (%s) has type %s, expected %s", port, d->PortNames[p],
          ptype ? ptype : "(none)", expected);
    free(ptype);
    char* label = object_of(port, LADSPA_BASE "hasLabel");
    CHECK(label && strcmp(label, d->PortNames[p]) == 0, "%s is labelled %s, library says %s", port,
          label ? label : "(none)", d->PortNames[p]);
    free(label);

    char* unit = object_of(port, LADSPA_BASE "hasUnit");
    /* A failed check in the else branch means that unit is not null, so it can be printed
       directly. */
    if (is_level_port(d->PortNames[p]))
      CHECK(unit && strcmp(unit, LADSPA_BASE "dB") == 0, "%s (%s) has unit %s, expected dB", port, d->PortNames[p],
            unit ? unit : "(none)");
    else
      CHECK(unit == NULL, "%s (%s) has unit %s, expected none", port, d->PortNames[p], unit);
    free(unit);

    lrdf_defaults* scale = lrdf_get_scale_values(d->UniqueID, p);
    const int is_link = strcmp(d->PortNames[p], "Link Mode") == 0;
    if (!is_link) {
      CHECK(scale == NULL || scale->count == 0, "%s (%s) has %u scale points, expected none", port, d->PortNames[p],
            scale ? scale->count : 0);
    } else {
      static const char* const names[] = {"All", "Quad and center", "Center to quad", "None"};
      /* Ties the label to one port of one plug-in; another port of that name would fail here. */
      CHECK(d->UniqueID == 5503 && p == 6, "Link Mode is port %lu of %lu", p, d->UniqueID);
      CHECK(scale && scale->count == 4, "Link Mode has %u scale points, expected 4", scale ? scale->count : 0);
      /* The checks above do not stop the run, so the loop itself guards against a missing list and
         looks at no more than four points. */
      for (unsigned i = 0; scale && i < scale->count && i < 4; ++i) {
        /* liblrdf returns the points in no fixed order: find each by value. */
        const int v = (int)scale->items[i].value;
        /* The cast drops a fraction, and comparing back reveals it: 1.5 becomes 1, which differs
           from 1.5. */
        CHECK((float)v == scale->items[i].value && v >= 0 && v <= 3,
              "Link Mode scale point %g is not one of the modes 0..3", scale->items[i].value);
        /* Keeps an out-of-range value, already reported above, from indexing past names. */
        if (v >= 0 && v <= 3)
          CHECK(strcmp(scale->items[i].label, names[v]) == 0, "Link Mode %d is named %s, expected %s", v,
                scale->items[i].label, names[v]);
        /* Four points, all within 0..3 and no two alike, must cover the four modes, so no separate
           search for a missing one is needed. */
        for (unsigned j = 0; j < i; ++j)
          CHECK(scale->items[j].value != scale->items[i].value, "Link Mode %d named twice", v);
      }
    }
    if (scale) lrdf_free_setting_values(scale);
  }
}

/* A null list counts as empty, so a class without instances is reported as a failed check. */
static int in_list(lrdf_uris* list, const char* uri) {
  for (unsigned i = 0; list && i < list->count; ++i)
    if (strcmp(list->items[i], uri) == 0) return 1;
  return 0;
}

/* Exits with 2 on wrong usage, 1 on any failure and 0 when all agrees. */
int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: rdf_test <zentiq.rdf> <zentiq.so> [ladspa.rdfs]\n");
    return 2;
  }
  void* lib = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    printf("FAIL: %s\n", dlerror());
    return 1;
  }
  LADSPA_Descriptor_Function entry = (LADSPA_Descriptor_Function)dlsym(lib, "ladspa_descriptor");
  if (!entry) {
    printf("FAIL: no ladspa_descriptor in %s\n", argv[2]);
    return 1;
  }

  lrdf_init();
  char uri[4096];
  snprintf(uri, sizeof uri, "file://%s", argv[1]);
  if (lrdf_read_file(uri) != 0) {
    printf("FAIL: liblrdf cannot read %s\n", uri);
    return 1;
  }
  const int with_schema = argc > 3;
  if (with_schema) {
    snprintf(uri, sizeof uri, "file://%s", argv[3]);
    CHECK(lrdf_read_file(uri) == 0, "liblrdf cannot read %s", uri);
  }

  /* Both queries must follow the reads. The first asks for direct instances; the second also
     follows subclasses, which needs the class hierarchy from the schema. */
  lrdf_uris* limiters = lrdf_get_instances(LADSPA_BASE "LimiterPlugin");
  lrdf_uris* dynamics = with_schema ? lrdf_get_all_instances(LADSPA_BASE "DynamicsPlugin") : NULL;
  unsigned long n = 0;
  /* A LADSPA library ends its list by returning NULL for the first unused index, so n ends up as
     the number of plug-ins. */
  for (const LADSPA_Descriptor* d; (d = entry(n)) != NULL; ++n) {
    snprintf(uri, sizeof uri, LADSPA_BASE "%lu", d->UniqueID);
    CHECK(in_list(limiters, uri), "%s is not among the limiter plug-ins", uri);
    if (with_schema) CHECK(in_list(dynamics, uri), "%s is not among the dynamics plug-ins", uri);
    check_plugin(d);
  }
  CHECK(n == 3, "library offers %lu plug-ins", n);
  /* Each library plug-in was looked up in the list above; equal counts then show that the file
     describes no others. */
  CHECK(limiters && limiters->count == n, "the file describes %u limiter plug-ins, library has %lu",
        limiters ? limiters->count : 0, n);
  if (limiters) lrdf_free_uris(limiters);
  if (dynamics) lrdf_free_uris(dynamics);
  lrdf_cleanup();
  /* The descriptors live in the library, so it is closed after their last use. */
  dlclose(lib);
  if (!failures) printf("zentiq.rdf: %lu plug-ins, every port, units and link-mode names agree\n", n);
  return failures ? 1 : 0;
}
