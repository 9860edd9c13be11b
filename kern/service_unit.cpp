#include "kern/service_unit.h"

#include "kern/text.h"

namespace {

bool needs_quotes(const std::string& word) {
  for (char c : word) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '"' || c == '\'' || c == '\\') return true;
  }
  // systemd reads a lone ";" as the end of a command.
  return word == ";";
}

void append_quoted_byte(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      break;
  }
  unsigned char byte = static_cast<unsigned char>(c);
  // Bytes above 0x7F stay raw: systemd turns a \x escape above 0x7F into a UTF-8 sequence, not into that byte.
  if (byte < 0x20 || byte == 0x7F)
    out += string_printf("\\x%02x", byte);
  else
    out += c;
}

// Unit file values are single lines; a line break in a caller's text would start a new setting.
std::string one_line(const std::string& text) {
  std::string line = text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

std::string without_specifiers(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

std::string systemd_exec_word(const std::string& word, bool is_program) {
  const bool quoted = needs_quotes(word);
  std::string out;
  if (quoted) out += '"';
  for (char c : word) {
    if (c == '%') {
      out += "%%";
    } else if (c == '$' && !is_program) {
      out += "$$";
    } else if (quoted) {
      append_quoted_byte(out, c);
    } else {
      out += c;
    }
  }
  if (quoted) out += '"';
  return out;
}

bool systemd_accepts_program(const std::string& program) {
  for (char c : program) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

std::string systemd_exec_line(const std::string& program, const std::vector<std::string>& arguments) {
  std::string line = systemd_exec_word(program, true);
  for (const std::string& argument : arguments) {
    if (argument.empty()) continue;
    line += ' ';
    line += systemd_exec_word(argument, false);
  }
  return line;
}

std::string service_unit_text(const std::string& display_name, const std::string& description,
                              const std::string& exec_line) {
  // systemd shows Description= as the unit's title; the longer description stands as a comment above it.
  std::string text;
  text += "# " + one_line(description) + "\n";
  text += "[Unit]\n";
  text += "Description=" + without_specifiers(one_line(display_name)) + "\n";
  text += "StartLimitIntervalSec=120\n";
  text += "StartLimitBurst=3\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=" + exec_line + "\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=2\n";
  // systemd's default soft limit of 1024 descriptors would cap the proxy at about 500 pairs.
  text += "LimitNOFILE=65536\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}
