#pragma once

// The process's command-line settings and the parser that fills them. The record is filled once, on the starting
// thread before any other thread exists, and only read afterwards, so it needs no lock.

#include <boost/program_options/options_description.hpp>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

struct settings_t {
  std::string verbosity;
  std::string rotate;
  // Non-empty switches file logging on.
  std::string use_file_log;
  // Always the default configuration path after parsing; install compares conf against it.
  std::string cfg;
  std::string conf;
  std::uint32_t pool_size = 0;
  // 0 run, 1 install, 2 uninstall.
  std::int32_t control = 0;
  bool trace = false;
  bool use_console_log = false;
  bool help = false;
};

extern settings_t settings;

// The arguments a service installed with these settings runs with; empty entries stand for options left out.
// systemd starts a service from "/", so the configuration and log file paths are written out whole.
std::vector<std::string> installed_arguments(const settings_t& given);

class command_line_parser_t {
 public:
  // Pool sizes outside this range are refused: no thread would serve anything, or the pool would swamp the host.
  static constexpr std::uint32_t min_pool_size = 1;
  static constexpr std::uint32_t max_pool_size = 256;

  explicit command_line_parser_t(settings_t* target);

  // Every command-line error comes out as a standard exception.
  void parse(int argc, char** argv);
  void print_usage(std::ostream& out) const;
  void print_usage() const;

  const settings_t& target() const { return *settings_; }

 private:
  boost::program_options::options_description description_;
  settings_t* settings_;
  std::string control_word_;
  // Kept as text so that only plain decimal digits pass; "-1" would wrap around as an unsigned option.
  std::string pool_size_text_;
};

// The start of the program's command-line handling: parses argv into the parser's settings and tells whether the
// program ends here, with which exit code: 1 after an error, logged at CRIT, and 1 after "help", whose usage text
// goes to out.
std::optional<int> parse_or_exit_code(command_line_parser_t& parser, int argc, char** argv, std::ostream& out);
