// How the tool's help reads: the options and commands each command declares
// (with CLI11), laid out in the columns of a man page's synopsis, under the
// usage line and the prose of the command.
#pragma once

#include <CLI/CLI.hpp>

#include <map>
#include <string>

namespace zq {

// The prose of one command's help around the lists CLI11 holds.
struct HelpPage {
  std::string synopsis;  // after "Usage: zentiq COMMAND "
  std::string intro;     // paragraphs before the options, wrapped as written
  std::string closing;   // after the options
  std::string argument;  // after the command's name in the list of commands
};

class HelpFormatter : public CLI::Formatter {
 public:
  void page(const CLI::App* app, HelpPage page) { pages_[app] = std::move(page); }
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;

 private:
  std::string options(const CLI::App* app) const;
  std::string commands(const CLI::App* app) const;
  const HelpPage& pageOf(const CLI::App* app) const;
  std::map<const CLI::App*, HelpPage> pages_;
};

// The names of an option as its help lists them: "-o, --output FILE",
// "      --force" (long-only names aligned with the long names of others).
std::string optionNames(const CLI::Option& option);
// s broken into lines of at most width characters at its spaces (a word
// longer than width gets a line of its own); '\n' in s breaks a line too.
// Every line but the first starts with indent spaces.
std::string wrap(const std::string& s, std::size_t width, std::size_t indent);

}  // namespace zq
