/*
 * Turns failures into log lines. report_current_exception rethrows the exception in flight to
 * learn its kind and passes "<context> because of <its text>" to pretty_print_exception, which
 * writes that text one cause a line under g_log_lock and then, with tracing on, the exception's or
 * the current call trace. Faults and exceptions of unknown kind add the module list.
 */
#include "kern/failure_report.h"

#include <link.h>

#include <algorithm>
#include <cstdarg>
#include <string>

#include "kern/logger.h"
#include "kern/lstr.h"
#include "kern/xlocker.h"

void log_trace_line(int level, const char* text, const char* file, int line) {
  xlocker_t guard(g_log_lock);
  if (!g_logger || !g_logger->is_enabled(level)) return;
  if (!file && line == 0)
    g_logger->log(level, "%s", text);
  else
    g_logger->log(level, "%s @ %s:%d", text, file ? file : "UNKNOWN", line);
}

void pretty_print_exception(int level, const char* fmt, const char* arg, const d_exception_t_shell_t* shell) {
  // With fmt null, arg becomes the format but is printed as it stands, so a "%" in it is never a
  // conversion.
  if (!fmt) {
    fmt = arg;
    arg = nullptr;
  }
  {
    xlocker_t guard(g_log_lock);
    if (!g_logger) return;
    if (g_logger->is_enabled(level)) {
      std::string message;
      if (arg)
        message = string_printf(fmt, arg);
      else if (fmt)
        message = fmt;
      else if (shell && shell->what())
        message = string_printf("General error \"%s\" detected", shell->what());
      else
        message = "BUG! pretty_print_exception() without any message";

      const lstr_t separator(" because of ");
      lstr_t rest(message.size(), message.data());
      bool first = true;
      // Each pass cuts the next piece off rest at " because of "; the separator ends a line only
      // when text remains, and later lines are indented two blanks, so "open failed because of
      // disk full" logs "open failed because of " and "  disk full".
      while (rest.length > 0) {
        lstr_t piece = split_at(rest, separator, false);
        bool more = rest.length > 0;
        g_logger->log(level, "%-.*s%.*s%.*s", first ? 0 : 2, "  ", static_cast<int>(piece.length), piece.data,
                      more ? static_cast<int>(separator.length) : 0, separator.data);
        first = false;
      }
    }
  }
  // The trace is printed after the lock is released, through log_trace_line, which takes
  // g_log_lock for each line.
  if (!exception_engine::on) return;
  if (shell)
    print_exception_trace(shell->exception(), log_level::info, log_trace_line, 0);
  else
    print_current_trace(log_level::info, log_trace_line, 0);
}

namespace {

int log_one_module(dl_phdr_info* info, size_t, void* count) {
  // The image extent is the span of its loadable segments.
  unsigned long low = ~0ul, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    low = std::min<unsigned long>(low, segment.p_vaddr);
    high = std::max<unsigned long>(high, segment.p_vaddr + segment.p_memsz);
  }
  unsigned long base = info->dlpi_addr + (low == ~0ul ? 0 : low);
  unsigned long size = high > low ? high - low : 0;
  const char* name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "(main program)";
  if (count) {
    ++*static_cast<unsigned long*>(count);
  } else {
    g_logger->log(log_level::info, "  %08lx:%06lx \"%s\"", base & 0xFFFFFFFFul, size, name);
  }
  return 0;
}

}  // namespace

void log_module_list() {
  xlocker_t guard(g_log_lock);
  if (!g_logger || !g_logger->is_enabled(log_level::info)) return;
  // Counting first puts the total before the list; the second pass, with a null count, logs each
  // module.
  unsigned long count = 0;
  dl_iterate_phdr(log_one_module, &count);
  g_logger->log(log_level::info, "Total %lu modules loaded", count);
  dl_iterate_phdr(log_one_module, nullptr);
}

void report_current_exception(int level, const char* fmt, ...) {
  std::string failed;
  va_list args;
  va_start(args, fmt);
  vformat_into(failed, fmt, args);
  va_end(args);
  failed += " because of ";
  // The finished text goes in as the message, so a "%" in the exception's text prints as itself.
  try {
    // The rethrow sorts the exception in flight by kind; the SEH shell is caught before the
    // general shell it derives from.
    throw;
  } catch (SEH_exception_shell_t& e) {
    pretty_print_exception(level, nullptr, (failed + e.what()).c_str(), &e);
    log_module_list();
  } catch (d_exception_t_shell_t& e) {
    pretty_print_exception(level, nullptr, (failed + e.what()).c_str(), &e);
  } catch (std::exception& e) {
    pretty_print_exception(level, nullptr, (failed + e.what()).c_str(), nullptr);
  } catch (...) {
    pretty_print_exception(level, nullptr, (failed + "general error").c_str(), nullptr);
    log_module_list();
  }
}
