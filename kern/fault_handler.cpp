#include "kern/fault_handler.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kern/logger.h"

namespace {

// Appends printf output at *used without passing size; the text stays NUL-terminated.
void append(char* out, int size, int* used, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void append(char* out, int size, int* used, const char* fmt, ...) {
  if (*used >= size - 1) return;
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(out + *used, size - *used, fmt, args);
  va_end(args);
  if (n > 0) *used = std::min(size - 1, *used + n);
}

bool read_own_memory(const void* address, void* into, size_t length) {
  iovec local{into, length};
  iovec remote{const_cast<void*>(address), length};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

}  // namespace

void describe_seh(char* out, int size, const siginfo_t* info, const ucontext_t* context) {
  if (size <= 0) return;
  out[0] = '\0';
  int used = 0;
  const greg_t* r = context->uc_mcontext.gregs;
  const unsigned long long fault_address = reinterpret_cast<unsigned long long>(info->si_addr);
  const unsigned long long rip = r[REG_RIP];
  // si_code stands for the exception flags; the faulting data address is the one record parameter.
  append(out, size, &used, "exception %08x (%x) @ %016llx %u:[", info->si_signo, info->si_code,
         static_cast<unsigned long long>(rip), 1u);
  append(out, size, &used, "%016llx", fault_address);
  const unsigned cs = static_cast<unsigned>(r[REG_CSGSFS] & 0xFFFF);
  const unsigned gs = static_cast<unsigned>((r[REG_CSGSFS] >> 16) & 0xFFFF);
  const unsigned fs = static_cast<unsigned>((r[REG_CSGSFS] >> 32) & 0xFFFF);
  const unsigned ss = 0x2b, ds = 0, es = 0;
  append(out, size, &used,
         "] RIP=%02x:%016llx RSP=%02x:%016llx RBP=%02x:%016llx CS=%02x DS=%02x ES=%02x FS=%02x GS=%02x "
         "RAX=%016llx RBX=%016llx RCX=%016llx RDX=%016llx RDI=%016llx RSI=%016llx R8=%016llx R9=%016llx "
         "R10=%016llx R11=%016llx R12=%016llx R13=%016llx R14=%016llx R15=%016llx EFL=%08x code=[",
         cs, rip, ss, static_cast<unsigned long long>(r[REG_RSP]), ss, static_cast<unsigned long long>(r[REG_RBP]), cs,
         ds, es, fs, gs, static_cast<unsigned long long>(r[REG_RAX]), static_cast<unsigned long long>(r[REG_RBX]),
         static_cast<unsigned long long>(r[REG_RCX]), static_cast<unsigned long long>(r[REG_RDX]),
         static_cast<unsigned long long>(r[REG_RDI]), static_cast<unsigned long long>(r[REG_RSI]),
         static_cast<unsigned long long>(r[REG_R8]), static_cast<unsigned long long>(r[REG_R9]),
         static_cast<unsigned long long>(r[REG_R10]), static_cast<unsigned long long>(r[REG_R11]),
         static_cast<unsigned long long>(r[REG_R12]), static_cast<unsigned long long>(r[REG_R13]),
         static_cast<unsigned long long>(r[REG_R14]), static_cast<unsigned long long>(r[REG_R15]),
         static_cast<unsigned>(r[REG_EFL]));
  unsigned char code[16];
  // An unreadable fault address (a call through a null pointer) ends the text after the opening bracket.
  if (!read_own_memory(reinterpret_cast<const void*>(rip), code, sizeof code)) return;
  for (size_t i = 0; i < sizeof code; ++i) append(out, size, &used, i ? " %02x" : "%02x", code[i]);
  append(out, size, &used, "]");
}

namespace {

void on_fault(int signal_number, siginfo_t* info, void* raw_context) {
  // Logging may wait on a lock the faulting thread holds; the alarm ends the process all the same, also on a
  // thread that blocks SIGALRM or in a program that handles it.
  signal(SIGALRM, SIG_DFL);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  alarm(5);
  char text[1024];
  describe_seh(text, sizeof text, info, static_cast<const ucontext_t*>(raw_context));
  char line[1200];
  int length = std::snprintf(line, sizeof line, "[Thread] Processor fault, the process ends: %s\n", text);
  if (length > 0) {
    ssize_t ignored = ::write(2, line, std::min<size_t>(length, sizeof line - 1));
    (void)ignored;
  }
  // Standard error has the report already; the log's other sinks get it too.
  if (g_logger) g_logger->log_beside_stderr(log_level::crit, "[Thread] Processor fault, the process ends: %s", text);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

}  // namespace

void install_fault_handler() {
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(signal_number, &action, nullptr);
}
