/*
 * Maps a command name to a fixed help text and hands back a pointer to it. Each text is one string
 * constant, and helpText only picks among them, so nothing is formatted, allocated or able to fail
 * at run time. The pointers stay valid for the whole run and must not be freed. The texts restate
 * defaults, ranges and file names that live as values in other code, so a change to either side
 * needs the same change on the other.
 */
#include "help.h"

namespace zq {
namespace {

// The fallback text, also what an unknown or empty command name gets. Adjacent literals join into
// one string, so each line needs its own \n, and the text ends in one: print it without adding
// another. The column of descriptions is made with spaces only, so a longer command name means
// realigning the rest by hand.
const char* const kMainHelp =
    "Usage: zentiq COMMAND [OPTIONS] [FILES]\n"
    "\n"
    "Limit and measure sound files with the zentiq look-ahead peak limiter.\n"
    "\n"
    "Commands:\n"
    "  process IN...   limit files (to a loudness target with --target-lufs)\n"
    "  analyze IN...   measure loudness, loudness range, sample and true peak\n"
    "  demo [DIR]      make a test signal, limit it at a few settings, write\n"
    "                  the files, the table and the plots into DIR\n"
    "                  (default ./zentiq-demo)\n"
    "  presets         list the named delivery targets of --preset\n"
    "  help [COMMAND]  show help for a command\n"
    "\n"
    "  --version       show the version and the plug-in library in use\n"
    "\n"
    "Exit status: 0 success, 1 a file could not be processed, 2 usage error.\n"
    "Run 'zentiq COMMAND --help' for the options of a command.\n";

// The defaults given here match the initial values of Settings: threshold 0 dB is thresholdCode 0,
// ceiling -1 dB is ceilingCode 10, and detection is on through isp. The -30 .. 0 dB range is the
// one levelCode clamps to. As an example of the level rule in the text, a threshold of -6 dB with
// a ceiling of -1 dB raises the output by -1 - (-6) = 5 dB.
const char* const kProcessHelp =
    "Usage: zentiq process IN... [-o OUT | -d DIR] [OPTIONS]\n"
    "\n"
    "Limits each input through the zentiq plug-in for its channel count (mono,\n"
    "stereo or 5.1) and writes the result aligned with the input, sample for\n"
    "sample, in the input's format unless --format or --bits say otherwise.\n"
    "\n"
    "Output:\n"
    "  -o, --output FILE     output file (one input only; a folder acts as -d);\n"
    "                        its extension picks the container\n"
    "  -d, --dir DIR         write outputs into DIR under the inputs' names\n"
    "                        (default: NAME-zentiq.EXT beside each input)\n"
    "      --force           replace existing outputs (regular files only,\n"
    "                        never an input)\n"
    "      --format NAME     wav, wavex, w64, rf64, aiff, caf, au, flac, ogg,\n"
    "                        opus or mp3\n"
    "      --bits B          8, 16, 24, 32, float or double\n"
    "      --dither          TPDF dither for integer output (default for 16 bits\n"
    "      --no-dither       or fewer)\n"
    "      --plot FILE       draw waveforms and gain reduction (.png or .svg);\n"
    "                        with several inputs each gets FILE-NAME.png\n"
    "\n"
    "Limiter:\n"
    "      --threshold DB    threshold, -30 .. 0 dB (default 0); the output is\n"
    "                        raised by ceiling minus threshold\n"
    "      --ceiling DB      output ceiling, -30 .. 0 dB (default -1); with\n"
    "                        inter-sample detection a true-peak ceiling (dBTP)\n"
    "      --isp, --no-isp   inter-sample peak detection (default on)\n"
    "      --no-true-peak-guard\n"
    "                        run the plug-in at the ceiling as given, even if\n"
    "                        the output's true peak passes it (by default the\n"
    "                        plug-in's output control is lowered, in 0.1 dB\n"
    "                        steps and by 2 dB at most, until it holds)\n"
    "      --link MODE       5.1 group link: all, quad-center (default),\n"
    "                        center-to-quad, none\n"
    "      --target-lufs X   reach X LUFS (to 0.1 dB, without going over): by\n"
    "                        the threshold when the output at threshold 0 dB\n"
    "                        is quieter, else by lowering the plug-in's output\n"
    "                        control below the ceiling\n"
    "      --preset NAME     a delivery target: loudness and true-peak ceiling\n"
    "                        (streaming, podcast, ebu-r128, atsc-a85; see\n"
    "                        'zentiq presets')\n"
    "      --album[=loudest] one set of plug-in settings for all inputs, so\n"
    "                        that they keep their relative loudness: the\n"
    "                        album as a whole (or its loudest track) meets\n"
    "                        the target, every track the ceiling\n"
    "\n"
    "Other:\n"
    "      --json            print the results as JSON\n"
    "  -j, --jobs N          files processed at once (default: number of cores)\n"
    "  -q, --quiet           no progress bar, no throughput line\n"
    "      --plugin PATH     the zentiq.so to load\n"
    "  -h, --help            show this help\n";

// Names the same four figures that a Meter reports for a file, with their units. Loudness range is
// a difference and so stands in LU, while integrated loudness is a level in LUFS; keep the two
// units apart when editing.
const char* const kAnalyzeHelp =
    "Usage: zentiq analyze IN... [OPTIONS]\n"
    "\n"
    "Measures each file (ITU-R BS.1770 through libebur128; the LFE channel of\n"
    "5.1 is left out of the loudness): integrated loudness (LUFS), loudness\n"
    "range (LU), sample peak (dBFS) and true peak (dBTP).\n"
    "\n"
    "      --json            print the results as JSON\n"
    "  -j, --jobs N          files measured at once (default: number of cores)\n"
    "  -q, --quiet           no progress bar\n"
    "  -h, --help            show this help\n";

// The levels and file names here are literal copies of what the demo does, so they have to follow
// any change to it. With the ceiling at -1 dB, the three thresholds of 0, -6 and -12 dB change the
// level by -1, +5 and +11 dB before limiting, which is why the outputs differ in loudness though
// they share a ceiling.
const char* const kDemoHelp =
    "Usage: zentiq demo [DIR] [OPTIONS]\n"
    "\n"
    "Makes ten seconds of stereo test music at 48 kHz with drum peaks at\n"
    "+3 dBFS, limits it to a true-peak ceiling of -1 dBTP (inter-sample\n"
    "detection and the true-peak guard on) at thresholds of 0, -6 and -12 dB\n"
    "and to a target of -14 LUFS, prints the before/after table and writes\n"
    "into DIR (default ./zentiq-demo):\n"
    "  input.wav, limited-0dB.wav, limited-6dB.wav, limited-12dB.wav,\n"
    "  target-14LUFS.wav and a .png plot beside each output.\n"
    "Files already in DIR are never replaced unless --force is given.\n"
    "\n"
    "      --force           replace the files of an earlier demo\n"
    "  -q, --quiet           no progress bar\n"
    "      --plugin PATH     the zentiq.so to load\n"
    "  -h, --help            show this help\n";

}  // namespace

// Compares the whole name, case included. An unknown name is not reported as an error, so a caller
// that must reject one has to check it separately.
const char* helpText(const std::string& command) {
  if (command == "process") return kProcessHelp;
  // Both spellings of the command share one text.
  if (command == "analyze" || command == "analyse") return kAnalyzeHelp;
  if (command == "demo") return kDemoHelp;
  // Reached by "presets" and "help" too, which have no text of their own.
  return kMainHelp;
}

}  // namespace zq
