#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "app/version.h"
#include "base/format.h"

namespace tarvex::app {

tarvex::Error Create(const Action& action, const std::vector<std::string>& args) {
  auto [m, ignored] = GetMetadata();
  (void)ignored;  // a bad version record still leaves a usable name and version
  const StringFileInfo& info = m.StringFileInfo;

  // The help opens with the program's name and version, then its usage text.
  const std::string nameAndVersion = Format("%s version %s", info.Filename, info.ProductVersion);
  CLI::App cli(Format("%s\n%s", nameAndVersion, info.Description), info.Filename);
  cli.set_version_flag("-v,--version", nameAndVersion);
  cli.footer(Format("Compiled: %s\n%s", m.CompiledOn.String(), info.Copyright));
  // Everything from the first plain argument on belongs to the run: paths, names, a PEM key or
  // a Base64 proxy setting must never be taken for switches.
  cli.prefix_command();
  cli.allow_extras();

  tarvex::Error result;
  bool ran = false;
  CLI::App* version = cli.add_subcommand("Version", "Binary Version Information");
  version->group(info.ProductName);
  version->callback([&] {
    ran = true;
    result = WriteVersion(std::cout);
    std::fclose(stdout);
  });
  CLI::App* help = cli.add_subcommand("help", "Shows a list of commands or help for one command");
  help->alias("h");
  help->callback([&] {
    ran = true;
    // help() of an app with a selected subcommand describes that subcommand; show the whole.
    std::cout << cli.get_formatter()->make_help(&cli, cli.get_name(), CLI::AppFormatMode::Normal);
  });

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  if (!reversed.empty()) reversed.pop_back();  // the program's own path
  try {
    cli.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Help and version switches arrive here as "successful" parse errors.
    int code = cli.exit(e, std::cout, std::cerr);
    if (code == 0) return tarvex::Error();
    return tarvex::Error(e.what());
  }
  if (ran) return result;
  return action(cli.remaining());
}

std::vector<std::string> MaskedArgs(const std::vector<std::string>& args) {
  std::vector<std::string> shown = args;
  for (size_t i : {size_t{7}, size_t{8}}) {
    if (i < shown.size() && !shown[i].empty()) shown[i] = "******";
  }
  return shown;
}

}  // namespace tarvex::app
