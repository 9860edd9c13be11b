/*
 * Turns the command line into the global settings record, and the record back into the arguments
 * an installed service starts with. The constructor binds each option to a field of the target
 * record, or to text the parser keeps for the control word and the pool size. parse stores and
 * notifies the values, checks the pool size, maps the control word to a number, and settles conf
 * against cfg and the default path. parse_or_exit_code wraps parse for the program's start, and
 * print_usage writes the option table.
 */
#include "proxy/settings.h"

#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>
#include <iostream>

#include "kern/exception.h"
#include "kern/logger.h"
#include "proxy/default_paths.h"

namespace po = boost::program_options;

settings_t settings;

namespace {

// Given to options_description: usage lines wrap at 80 columns, and at least 40 of them are kept
// for descriptions.
constexpr unsigned usage_line_length = 80;
constexpr unsigned usage_min_description_length = 40;

// Strictly decimal digits within the range; anything else is refused with the option named.
std::uint32_t checked_pool_size(const std::string& text) {
  std::uint32_t value = 0;
  // At most three characters, so value cannot overflow before the range check: "0001" is refused
  // for its length, and "300" converts but fails the maximum.
  bool valid = !text.empty() && text.size() <= 3;
  for (char c : text) {
    if (c < '0' || c > '9') valid = false;
    // Accumulation stops at the first non-digit; value is thrown away in that case anyway.
    if (valid) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (!valid || value < command_line_parser_t::min_pool_size || value > command_line_parser_t::max_pool_size) {
    throw po::error("the argument ('" + text + "') for option '--pool-size' is invalid: a number from " +
                    std::to_string(command_line_parser_t::min_pool_size) + " to " +
                    std::to_string(command_line_parser_t::max_pool_size) + " is required");
  }
  return value;
}

}  // namespace

std::vector<std::string> installed_arguments(const settings_t& given) {
  // Empty strings mark options left out. After parse, cfg holds the default path, so conf is
  // written only when it differs from the default. Rotation goes only with a file log.
  const bool own_file_log = !given.use_file_log.empty();
  return {"--verbosity=" + given.verbosity,
          given.conf != given.cfg ? "--conf=" + tarvex::absolute_path_of(given.conf) : "",
          "--pool-size=" + std::to_string(given.pool_size),
          own_file_log ? "--use-file-log=" + tarvex::absolute_path_of(given.use_file_log) : "",
          own_file_log ? "--rotate=" + given.rotate : ""};
}

command_line_parser_t::command_line_parser_t(settings_t* target)
    : description_("Allowed options", usage_line_length, usage_min_description_length), settings_(target) {
  const std::string conf_description = "configuration file to use. Default is\n" + tarvex::get_default_cfg_path();
  const std::string cfg_description = conf_description + "\nDeprecated. Please use the --conf option.";
  po::options_description_easy_init add = description_.add_options();
  add("help", po::bool_switch(&settings_->help), "read this message");
  // Kept as text and mapped to a number in parse.
  add("control", po::value<std::string>(&control_word_)->default_value("run"),
      "Service control option.\nValid actions are:\n  install -- install systemd service\nuninstall -- uninstall "
      "systemd service\n");
  add("conf", po::value<std::string>(&settings_->conf), conf_description.c_str());
  add("cfg", po::value<std::string>(&settings_->cfg), cfg_description.c_str());
  // The default is text too, so checked_pool_size always gets something to check.
  add("pool-size", po::value<std::string>(&pool_size_text_)->default_value("2"), "thread pool size for clients");
  add("trace", po::bool_switch(&settings_->trace), "enable call stack tracing (if builtin)");
  add("use-console-log", po::bool_switch(&settings_->use_console_log), "write log to console");
  add("use-file-log", po::value<std::string>(&settings_->use_file_log)->default_value(""), "write log to file");
  add("rotate", po::value<std::string>(&settings_->rotate)->default_value("10,10m"), "logfile rotation parameters");
  add("verbosity", po::value<std::string>(&settings_->verbosity)->default_value("trace3"),
      "Valid level value is one of following:\nALL, DEBUG3, DEBUG2, DEBUG1, DEBUG, TRACE3, TRACE2, TRACE1, TRACE, "
      "INFO, NOTICE, WARNING, ERROR, CRIT\n\nAll logger switches can be used together. if neither switch is "
      "spesified then proxy will use console for logging.");
}

void command_line_parser_t::parse(int argc, char** argv) {
  po::variables_map values;
  try {
    // An empty positional description makes any argument without "--" throw
    // too_many_positional_options_error, which is reported at 82.
    po::store(po::command_line_parser(argc, argv)
                  .options(description_)
                  .positional(po::positional_options_description())
                  .run(),
              values);
  } catch (const po::too_many_positional_options_error&) {
    THROW_D_EXCEPTION(d_exception_t, "positional options(options without -- prefix) aren`t allowed");
  }
  // notify writes the bound variables; pool_size_text_ and control_word_ are read only after it.
  po::notify(values);

  settings_->pool_size = checked_pool_size(pool_size_text_);
  // A control word other than these three leaves control as it was.
  if (control_word_ == "run")
    settings_->control = 0;
  else if (control_word_ == "install")
    settings_->control = 1;
  else if (control_word_ == "uninstall")
    settings_->control = 2;

  const std::string default_cfg_path = tarvex::get_default_cfg_path();
  // An explicit --conf wins, then --cfg, then the default path: "--cfg=/a" alone gives conf "/a".
  // cfg is reset to the default afterwards.
  if (!values.count("conf")) settings_->conf = values.count("cfg") ? settings_->cfg : default_cfg_path;
  settings_->cfg = default_cfg_path;
}

void command_line_parser_t::print_usage(std::ostream& out) const {
  out << "\nUsage: velmod-proxy [switches]\n" << description_ << '\n' << std::flush;
}

void command_line_parser_t::print_usage() const {
  print_usage(std::cout);
}

std::optional<int> parse_or_exit_code(command_line_parser_t& parser, int argc, char** argv, std::ostream& out) {
  try {
    // Any std::exception from parse ends the program with code 1.
    parser.parse(argc, argv);
  } catch (const std::exception& e) {
    LOG_CRIT("Error on parse command line: %s", e.what());
    return 1;
  }
  // Help is honoured only after a successful parse, so a bad option is reported before any usage
  // text.
  if (parser.target().help) {
    parser.print_usage(out);
    return 1;
  }
  return std::nullopt;
}
