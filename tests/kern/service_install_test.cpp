/*
 * Tests installing and removing a systemd service through service_process_t, with the unit
 * directory in a scratch folder and recording_systemctl_t answering every systemctl call. Each
 * test checks the unit file left on disk, the exact sequence of systemctl argument vectors, and
 * the one-line text of any service_process_exception. Install writes the unit, reloads, then
 * enables or disables it. Removal checks the state, stops and polls while the service runs, then
 * disables, reloads and deletes the unit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kern/exception.h"
#include "kern/service_process.h"
#include "support/scratch_dir.h"
#include "tests/kern/recording_systemctl.h"

namespace fs = std::filesystem;

namespace {

using calls_t = std::vector<std::vector<std::string>>;

constexpr const char* display_name = "Tarvex Corvane Proxy";
constexpr const char* description =
    "Tarvex Corvane Suite Proxy allows to cache files for installing and updating the Corvane antivirus.";

// ExecStart holds the program and its non-empty arguments, so the empty --conf slot of
// default_arguments leaves no trace. The description becomes a comment line above [Unit].
constexpr const char* golden_unit =
    R"(# Tarvex Corvane Suite Proxy allows to cache files for installing and updating the Corvane antivirus.
[Unit]
Description=Tarvex Corvane Proxy
StartLimitIntervalSec=120
StartLimitBurst=3

[Service]
Type=notify
ExecStart=/usr/sbin/velmod-proxy --verbosity=trace3 --pool-size=2
Restart=on-failure
RestartSec=2
LimitNOFILE=65536

[Install]
WantedBy=multi-user.target
)";

// The arguments as the application hands them over with the default configuration: its --conf is empty.
const std::vector<std::string> default_arguments{"/usr/sbin/velmod-proxy", "--verbosity=trace3", "", "--pool-size=2"};

class service_install : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    units_ = scratch_.path() / "units";
    fs::create_directory(units_);
    scm::host_t host;
    host.unit_directory = units_.string();
    host.systemctl = systemctl_;
    // A one-millisecond poll interval keeps the stop-polling tests fast, since they run up to 120
    // polls.
    host.poll_interval = std::chrono::milliseconds(1);
    process_.set_host(host);
  }
  fs::path unit_path() const { return units_ / "velmod-proxy.service"; }

  void install(bool auto_start = true) {
    // auto_start picks between enable and disable after the reload.
    process_.install(display_name, description, default_arguments, auto_start, true);
  }

  // The text of the service_process_exception that action throws, or "nothing thrown".
  template <typename Action>
  static std::string failure_of(Action action) {
    try {
      action();
    } catch (const service_process_exception_shell_t& e) {
      return e.what();
    }
    return "nothing thrown";
  }

  scratch_dir_t scratch_{"velmod-units"};
  fs::path units_;
  std::shared_ptr<recording_systemctl_t> systemctl_ = std::make_shared<recording_systemctl_t>();
  base_n::service_process_t process_{"velmod-proxy"};
};

}  // namespace

TEST_F(service_install, writes_the_unit_then_reloads_and_enables_it) {
  install();
  EXPECT_EQ(golden_unit, read_whole_file(unit_path()));
  // The unit is written with mode 0644.
  EXPECT_EQ((fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read),
            fs::status(unit_path()).permissions());
  EXPECT_EQ((calls_t{{"daemon-reload"}, {"enable", "velmod-proxy.service"}}), systemctl_->calls);
  EXPECT_FALSE(fs::exists(units_ / "velmod-proxy.service.tmp"));
}

TEST_F(service_install, installing_again_rewrites_the_unit_and_follows_the_start_type) {
  std::ofstream(unit_path()) << "[Service]\nExecStart=/old\n";
  install();
  EXPECT_EQ(golden_unit, read_whole_file(unit_path()));
  // Installing over an existing unit rewrites it whole, and a false auto_start disables it after
  // the reload.
  install(false);
  EXPECT_EQ((calls_t{{"daemon-reload"},
                     {"enable", "velmod-proxy.service"},
                     {"daemon-reload"},
                     {"disable", "velmod-proxy.service"}}),
            systemctl_->calls);
}

// A failed install leaves what was there: no unit file, or the earlier unit as it was.
TEST_F(service_install, a_refused_step_fails_with_one_line_naming_it_and_leaves_the_units_as_they_were) {
  for (const char* step : {"daemon-reload", "enable"}) {
    SCOPED_TRACE(step);
    systemctl_->answers.clear();
    // Each pass lets only one step fail, and the stderr line reaches the message without its
    // newline.
    systemctl_->answers[step] = run_outcome_t{"", 1, "Failed: Access denied\n"};
    fs::remove(unit_path());
    const std::string refusal = std::string("systemctl ") + step +
                                (std::string(step) == "enable" ? " velmod-proxy.service" : "") +
                                " exited with code 1: Failed: Access denied";
    EXPECT_EQ("cannot create service [velmod-proxy] because of " + refusal, failure_of([&] { install(); }));
    EXPECT_FALSE(fs::exists(unit_path()));
    EXPECT_FALSE(fs::exists(units_ / "velmod-proxy.service.tmp"));

    const std::string earlier = "[Service]\nExecStart=/old\n";
    std::ofstream(unit_path()) << earlier;
    // With a unit already present the message says change instead of create, and the earlier unit
    // text is put back.
    EXPECT_EQ("cannot change service [velmod-proxy] configuration because of " + refusal,
              failure_of([&] { install(); }));
    EXPECT_EQ(earlier, read_whole_file(unit_path()));
  }
}

TEST_F(service_install, a_program_path_systemd_would_refuse_is_not_installed) {
  EXPECT_EQ(
      "cannot create service [velmod-proxy] because of the program path /opt/it's/velmod-proxy holds a quote, a "
      "backslash or a control character",
      failure_of([&] { process_.install(display_name, description, {"/opt/it's/velmod-proxy"}, true, true); }));
  EXPECT_FALSE(fs::exists(unit_path()));
  // The path is checked before any file is written or systemctl runs.
  EXPECT_TRUE(systemctl_->calls.empty());
}

TEST_F(service_install, a_missing_unit_directory_fails_before_anything_runs) {
  fs::remove_all(units_);
  // Both install and remove open the unit directory first, and fail with errno 2 when it is gone.
  EXPECT_EQ("cannot open service manager because of Runtime error is No such file or directory (errno=2)",
            failure_of([&] { install(); }));
  EXPECT_EQ("cannot open service manager because of Runtime error is No such file or directory (errno=2)",
            failure_of([&] { process_.remove(); }));
  EXPECT_TRUE(systemctl_->calls.empty());
}

TEST_F(service_install, removing_what_is_not_installed_does_nothing) {
  // Without a unit file, removal makes no systemctl call at all.
  process_.remove();
  EXPECT_TRUE(systemctl_->calls.empty());
}

TEST_F(service_install, removal_stops_a_running_service_before_it_disables_and_deletes_it) {
  const std::vector<std::string> is_active{"is-active", "velmod-proxy.service"};
  const std::vector<std::string> stop{"stop", "--no-block", "velmod-proxy.service"};
  const std::vector<std::string> disable{"disable", "velmod-proxy.service"};
  const std::vector<std::string> reload{"daemon-reload"};
  struct case_t {
    const char* name;
    std::vector<std::string> states;
    bool stop_refused;
    calls_t calls;
  } cases[] = {
      {"stopped", {"inactive"}, false, {is_active, disable, reload}},
      {"failed", {"failed"}, false, {is_active, disable, reload}},
      {"running",
       {"active", "deactivating", "inactive"},
       false,
       {is_active, stop, is_active, is_active, disable, reload}},
      {"refusing the stop", {"active"}, true, {is_active, stop, disable, reload}},
  };
  // A failed state counts as stopped. A running service gets a stop without waiting, then
  // is-active polls while it reports deactivating, here twice. A refused stop still goes on to
  // disable and reload.
  for (const case_t& c : cases) {
    install();
    systemctl_->calls.clear();
    systemctl_->script_states(c.states);
    systemctl_->answers.clear();
    if (c.stop_refused) systemctl_->answers["stop"] = run_outcome_t{"", 5, "Failed to stop\n"};
    process_.remove();
    EXPECT_EQ(c.calls, systemctl_->calls) << c.name;
    EXPECT_FALSE(fs::exists(unit_path())) << c.name;
  }
}

TEST_F(service_install, removal_ends_when_the_service_does_not_stop) {
  struct case_t {
    std::vector<std::string> states;
    const char* failure;
    size_t calls;
  } cases[] = {
      // A minute is 120 polls; the last one is the limit and reads nothing, so 119 states follow the stop.
      {{"active"},
       "cannot stop service [velmod-proxy] because of conventional time was elapsed without any favorable reaction "
       "(code #4)",
       2 + 119},
      {{"active", "activating"},
       "cannot stop service [velmod-proxy] because of service reported unexpected status code #2",
       3},
      {{"active", "maintenance"},
       "cannot stop service [velmod-proxy] because of service reported unexpected status code #0",
       3},
  };
  // A service that stays active is polled until a minute runs out, 2 + 119 calls. Activating after
  // the stop, or an unknown state, ends the removal at the first poll, with codes 2 and 0.
  for (const case_t& c : cases) {
    install();
    systemctl_->calls.clear();
    systemctl_->script_states(c.states);
    EXPECT_EQ(c.failure, failure_of([&] { process_.remove(); }));
    EXPECT_EQ(c.calls, systemctl_->calls.size()) << c.failure;
    EXPECT_TRUE(fs::exists(unit_path())) << "a service that did not stop keeps its unit";
    // Deleting the kept unit makes the next pass's install a fresh create.
    fs::remove(unit_path());
    systemctl_->calls.clear();
  }
}

// A refused disable turns into a removal failure worded as remove rather than stop.
TEST_F(service_install, a_refused_disable_fails_the_removal) {
  install();
  systemctl_->answers["disable"] = run_outcome_t{"", 1, "Access denied\n"};
  EXPECT_EQ(
      "cannot remove service [velmod-proxy] because of systemctl disable velmod-proxy.service exited with code 1: "
      "Access denied",
      failure_of([&] { process_.remove(); }));
}
