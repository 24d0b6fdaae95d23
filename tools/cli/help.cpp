/*
 * Builds a command's help text from what CLI11 holds about it and from the prose registered for
 * it. make_help joins the usage line, intro, command list, option list and closing; both lists go
 * through row, which sets a name beside a description folded by wrap. The text is returned as one
 * string.
 */
#include "help.h"

#include <sstream>
#include <vector>

namespace zq {
namespace {

constexpr std::size_t kWidth = 78;         // of a help line
constexpr std::size_t kOptionColumn = 24;  // where option descriptions start
constexpr std::size_t kCommandColumn = 18;

// name padded to column, or on a line of its own when it reaches it.
std::string row(const std::string& name, const std::string& description, std::size_t column) {
  std::string line = name;
  // At least one space must separate the columns: with column 24, a 23-character name still shares
  // its line and a 24-character one does not.
  if (line.size() + 1 > column)
    line += "\n" + std::string(column, ' ');
  else
    line += std::string(column - line.size(), ' ');
  return line + wrap(description, kWidth - column, column) + "\n";
}

}  // namespace

std::string wrap(const std::string& s, std::size_t width, std::size_t indent) {
  std::string out, line;
  const std::string breakLine = "\n" + std::string(indent, ' ');
  auto flush = [&](bool last) {
    out += line;
    if (!last) out += breakLine;
    line.clear();
  };
  std::istringstream paragraphs(s);
  std::vector<std::string> lines;
  for (std::string p; std::getline(paragraphs, p);) lines.push_back(p);
  for (std::size_t l = 0; l < lines.size(); ++l) {
    std::istringstream words(lines[l]);
    for (std::string w; words >> w;) {
      if (!line.empty() && line.size() + 1 + w.size() > width) flush(false);
      line += (line.empty() ? "" : " ") + w;
    }
    // Ends each input line, so an empty one inside s survives as a line of indent alone; a
    // trailing '\n' adds nothing, since getline yields no line after it.
    flush(l + 1 == lines.size());
  }
  return out;
}

std::string optionNames(const CLI::Option& o) {
  std::string names;
  for (const std::string& s : o.get_snames()) names += (names.empty() ? "-" : ", -") + s;
  names = names.empty() ? "    " : names + ", ";
  bool first = true;
  for (const std::string& l : o.get_lnames()) {
    names += (first ? "--" : ", --") + l;
    first = false;
  }
  // An explicit option text replaces the type name. Without one, the type shows just for options
  // that need a value, so plain flags end at their names.
  if (!o.get_option_text().empty())
    names += o.get_option_text();
  else if (o.get_expected_min() > 0)
    names += " " + o.get_type_name();
  return "  " + names;
}

const HelpPage& HelpFormatter::pageOf(const CLI::App* app) const {
  // Static because a reference to it is returned; an app without a page reads as four empty
  // strings.
  static const HelpPage none;
  const auto it = pages_.find(app);
  return it == pages_.end() ? none : it->second;
}

std::string HelpFormatter::options(const CLI::App* app) const {
  std::string out;
  for (const std::string& group : app->get_groups()) {
    // CLI11 hides options whose group name is empty.
    if (group.empty()) continue;
    const auto opts =
        app->get_options([&](const CLI::Option* o) { return o->get_group() == group && o->nonpositional(); });
    if (opts.empty()) continue;
    out += "\n" + group + ":\n";
    for (const CLI::Option* o : opts) out += row(optionNames(*o), o->get_description(), kOptionColumn);
  }
  return out;
}

std::string HelpFormatter::commands(const CLI::App* app) const {
  // CLI11 keeps option groups as nameless subcommands, which are not commands to list.
  const auto subs = app->get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); });
  if (subs.empty()) return "";
  std::string out = "\nCommands:\n";
  for (const CLI::App* s : subs) {
    const std::string& argument = pageOf(s).argument;
    out += row("  " + s->get_name() + (argument.empty() ? "" : " " + argument), s->get_description(), kCommandColumn);
  }
  return out;
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const {
  const HelpPage& p = pageOf(app);
  std::string name = app->get_name();
  // Each ancestor's name goes in front, giving the full command path.
  for (const CLI::App* up = app->get_parent(); up; up = up->get_parent()) name = up->get_name() + " " + name;
  std::string out = "Usage: " + name + (p.synopsis.empty() ? "" : " " + p.synopsis) + "\n";
  if (!p.intro.empty()) out += "\n" + p.intro;
  out += commands(app) + options(app);
  if (!p.closing.empty()) out += "\n" + p.closing;
  return out;
}

}  // namespace zq
