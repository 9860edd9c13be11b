#pragma once

namespace bench {

// Small numbered commands per second, measured over one window after a warm-up.
struct command_figures {
  // From one text protocol stack to another over loopback, counted as the receiver's command events.
  double layers = 0;
  // The same command lines written in large blocks over a bare loopback socket and counted by their line ends: the
  // ceiling the framing is measured against.
  double bare = 0;
};

command_figures measure_commands(double warmup, double seconds);

}  // namespace bench
