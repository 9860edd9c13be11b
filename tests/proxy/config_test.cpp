/*
 * Tests config_t::reload against XML files written into a temporary directory: the cache root and
 * usable listens it yields, the log lines it writes, failures that name the file and keep earlier
 * contents, and refusal of any document type declaration. The fixture gives each test a directory
 * of its own. write() puts a file there and returns its path, listens_of renders the loaded
 * listens as one comparable string, and expect_lines_in_order checks captured log lines as an
 * ordered subsequence. Each case builds its own log_capture_t and config_t, so no log line or
 * loaded value carries over between cases.
 */
#include "proxy/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "io/log_capture.h"
#include "io_detail/descriptor_text.h"

namespace {

namespace fs = boost::filesystem;

// A directory of its own per test, removed with everything in it.
class config_file_test : public ::testing::Test {
 protected:
  // unique_path replaces each '%' with a random hex digit, so concurrent test runs get separate
  // directories under the shared temp path.
  config_file_test() : directory_(fs::temp_directory_path() / fs::unique_path("velmod-config-%%%%-%%%%")) {
    fs::create_directories(directory_);
  }
  // remove_all also takes the subdirectory and the oversized file that the failure test creates.
  ~config_file_test() override { fs::remove_all(directory_); }

  std::string write(const std::string& name, const std::string& contents) {
    const fs::path path = directory_ / name;
    // The temporary ofstream is flushed and closed at the end of this full expression, before the
    // path is returned, so reload sees the whole contents; binary mode keeps the bytes as given.
    std::ofstream(path.string(), std::ios::binary) << contents;
    return path.string();
  }
  // Only builds the path and creates nothing, which is how the missing-file case gets a path that
  // does not exist.
  std::string path_of(const std::string& name) const { return (directory_ / name).string(); }

  // "descriptor -> forward, forward" per listen, joined by "; ".
  static std::string listens_of(const config_t& config) {
    std::string text;
    for (const config_t::listen_t& listen : config.listens) {
      if (!text.empty()) text += "; ";
      text += io_detail_test::describe(listen.server) + " ->";
      for (const std::string& forward : listen.forwards) text += " " + forward;
      // The marker appears only when fewer forwards were stored than the container's capacity, so
      // an expected string without it also asserts that the capacity equals the number of forwards
      // kept.
      if (listen.forwards.size() != listen.forwards.capacity()) text += " (ring not full)";
    }
    return text;
  }

  // Each text ends one captured line, the lines in the given order.
  static void expect_lines_in_order(const log_capture_t& log, const std::vector<std::string>& texts) {
    const std::vector<std::string> lines = log.lines();
    // next is the first line still free to match; texts are searched for in order, each from next
    // onward.
    std::size_t next = 0;
    for (const std::string& text : texts) {
      std::size_t at = next;
      while (at < lines.size() && !log_capture_t::ends_with(lines[at], text)) ++at;
      // When a text is not found, next stays put, so the texts after it are still checked from the
      // same point and every missing one is reported.
      EXPECT_LT(at, lines.size()) << "no line ending with \"" << text << "\" after line " << next;
      // Moving past the matched line means a repeated text, such as the four "Cannot load listen
      // tag because of " lines, needs that many distinct lines.
      if (at < lines.size()) next = at + 1;
    }
  }

  // Only handed to reload; the tests never run it.
  boost::asio::io_context service_;
  fs::path directory_;
};

constexpr char head[] = "<?xml version=\"1.0\"?>\n";

// cache_root and listens are compared exactly; log_lines need only end captured lines, in order,
// with other lines allowed between them.
struct file_case {
  const char* name;
  std::string contents;
  std::string cache_root;
  std::string listens;
  std::vector<std::string> log_lines;
};

}  // namespace

TEST_F(config_file_test, yields_the_cache_root_and_the_usable_listens_with_their_log_lines) {
  const std::vector<file_case> cases = {
      {"minimal",
       std::string(head) +
           "<velmod-proxy><listen spec=\"ip(127.0.0.1)\"><forward to=\"10.0.0.1:2194\"/></listen></velmod-proxy>",
       "",
       "velmo|tcp/127.0.0.1:2193 -> 10.0.0.1:2194",
       {"[Config/Spec] Server local endpoint is tcp/127.0.0.1:2193", "[Config/Spec] Server name is velmo (default)",
        "[Config/Spec] Server discovery not specified", "[Config/Spec] Client endpoint is tcp/10.0.0.1:2194"}},
      {"several listens and forwards",
       "<velmod-proxy>\n"
       "  <cache-root>/var/cache/velmod</cache-root><cache-root>/second</cache-root>\n"
       "  <listen spec=\"ip(127.0.0.1),port(2200),name(main),multicast(231.0.0.5)\" unused=\"x\">\n"
       "    <forward to=\"tcp/10.0.0.1:2193 tcp/10.0.0.2:2193\"/><forward/><forward to=\"xyz/%s%n\"/>\n"
       "    <forward to=\"udp/10.0.0.3\"/><other/>\n"
       "  </listen>\n"
       "  <listen spec=\"ipx(),discovery()\"><forward to=\"spx/00000000.000000000001:5\"/></listen>\n"
       "</velmod-proxy>\n",
       "/var/cache/velmod",
       "main|tcp/127.0.0.1:2200|udp/127.0.0.1:2200|udp/231.0.0.5:2200 -> tcp/10.0.0.1:2193 tcp/10.0.0.2:2193 "
       "xyz/%s%n udp/10.0.0.3; "
       "velmo|spx/00000000.000000000000:2371|ipx/00000000.000000000000:2371 -> spx/00000000.000000000001:5",
       {"[Config/Spec] Server local endpoint is tcp/127.0.0.1:2200", "[Config/Spec] Server name is main",
        "[Config/Spec] Server discovery local endpoint is udp/127.0.0.1:2200",
        "[Config/Spec] Server multicast endpoint is udp/231.0.0.5:2200",
        // The whole text is one spec to the check: the blank makes the port unreadable, and the text stays.
        "Cannot parse client spec tcp/10.0.0.1:2193 tcp/10.0.0.2:2193 because of ",
        "Cannot parse client spec xyz/%s%n because of ", "  unknown protocol name xyz",
        "[Config/Spec] Client endpoint is udp/10.0.0.3:2193",
        "[Config/Spec] Server local endpoint is spx/00000000.000000000000:2371",
        "[Config/Spec] Server name is velmo (default)",
        "[Config/Spec] Server discovery local endpoint is ipx/00000000.000000000000:2371",
        "[Config/Spec] Server multicast not specified",
        "[Config/Spec] Client endpoint is spx/00000000.000000000001:5"}},
      {"bad specs dropped, the rest kept",
       "<velmod-proxy>"
       "<listen spec=\"ip(127.0.0.1),name(x),port(abc)\"><forward to=\"10.0.0.1\"/></listen>"
       "<listen spec=\"ip(myhost)\"><forward to=\"10.0.0.1\"/></listen>"
       "<listen><forward to=\"10.0.0.1\"/></listen>"
       "<listen spec=\"ip(127.0.0.1)\"><forward/><forward from=\"10.0.0.1\"/></listen>"
       "<listen spec=\"netbios(Proxy1),name(Responder),discovery()\"><forward to=\"nbs/Server:0:0\"/>"
       "<forward to=\"nbs/Server:0:x\"/></listen>"
       "</velmod-proxy>",
       "",
       "Responder|nbs/Proxy1:23:0|nbd/Proxy1:23:0 -> nbs/Server:0:0 nbs/Server:0:x",
       {"Cannot load listen tag because of ",
        "  spec ip(127.0.0.1),name(x),port(abc): clause port(abc) holds no number of its type",
        "Cannot load listen tag because of ", "  cannot parse myhost, because of ", "  Invalid argument",
        "Cannot load listen tag because of ", "  empty server spec",
        "[Config/Spec] Server local endpoint is tcp/127.0.0.1:2193", "Cannot load listen tag because of ",
        "  must be at least one forward child tag in listen[4] tag", "[Config/Spec] Server name is Responder",
        "[Config/Spec] Server multicast not specified", "[Config/Spec] Client endpoint is nbs/Server:0:0",
        "Cannot parse client spec nbs/Server:0:x because of a number field holds no number of its type"}},
      {"empty cache root",
       "<velmod-proxy><cache-root/><listen spec=\"ip([::1])\"><forward to=\"[::1]:2193\"/></listen></velmod-proxy>",
       "",
       "velmo|tcp/[::1]:2193 -> [::1]:2193",
       {"Result for count(/velmod-proxy/cache-root) is 1", "Result for string(/velmod-proxy/cache-root) is "}},
  };
  // Every case writes the same file name, so each reload reads only that case's contents.
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.name);
    log_capture_t log;
    config_t config;
    config.reload(service_, write("velmod-proxy.xml", c.contents));
    EXPECT_EQ(c.cache_root, config.cache_root);
    EXPECT_EQ(c.listens, listens_of(config));
    expect_lines_in_order(log, c.log_lines);
  }
}

TEST_F(config_file_test, a_file_that_yields_no_listener_fails_naming_the_file_and_the_reason) {
  const std::string good =
      "<velmod-proxy><cache-root>/kept</cache-root>"
      "<listen spec=\"ip(127.0.0.1)\"><forward to=\"10.0.0.1\"/></listen></velmod-proxy>";
  // A directory under an .xml name makes opening it fail with "Is a directory".
  fs::create_directories(directory_ / "a-directory.xml");
  // resize_file pads the good document to one byte past 16 * 1024 * 1024 = 16777216, the size
  // named in the expected reason, so only the size check can fail it.
  fs::resize_file(write("huge.xml", good), 16 * 1024 * 1024 + 1);
  const struct {
    const char* name;
    std::string path;
    std::string reason;
  } cases[] = {
      {"missing file", path_of("missing.xml"), "No such file or directory (code=2)."},
      {"directory", path_of("a-directory.xml"), "Is a directory"},
      {"larger than a configuration can be", path_of("huge.xml"), "it is larger than 16777216 bytes"},
      {"empty file", write("empty.xml", ""), "Document is empty"},
      {"malformed", write("malformed.xml", "<velmod-proxy><listen></forward></velmod-proxy>"),
       "Opening and ending tag mismatch"},
      {"not closed", write("open.xml", "<velmod-proxy>"), "Premature end of data"},
      {"other root", write("other.xml", "<proxy><listen spec=\"ip()\"><forward to=\"1.2.3.4\"/></listen></proxy>"),
       "no usable listen element"},
      {"every listen dropped", write("dropped.xml", "<velmod-proxy><listen spec=\"ip(x)\"/></velmod-proxy>"),
       "no usable listen element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_capture_t log;
    config_t config;
    // A good load first gives the failing reload contents to keep, which the checks after the try
    // block look for.
    config.reload(service_, write("good.xml", good));
    try {
      config.reload(service_, c.path);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      const std::string text = e.what();
      // A position of 0 means the message begins with this prefix, not just that it contains it.
      EXPECT_EQ(0u, text.find("Unable to load config file " + c.path + " because of ")) << text;
      EXPECT_NE(std::string::npos, text.find(c.reason)) << text;
    }
    // A failed reload leaves the earlier contents.
    EXPECT_EQ("/kept", config.cache_root);
    // The good file has one listen, so exactly one must remain after the failed reload.
    EXPECT_EQ(1u, config.listens.size());
  }
}

// Neither an internal nor an external subset is read: the whole file is refused by name, nothing expanded.
TEST_F(config_file_test, refuses_any_document_type_by_name) {
  const std::string secret = "ip(127.0.0.9),name(leaked)";
  write("secret.txt", secret);
  write("secret.dtd", "<!ENTITY inner \"" + secret + "\">");
  const std::string listen = "<listen spec=\"ip(127.0.0.1)\"><forward to=\"10.0.0.1\"/></listen>";
  // An entity of a megabyte referenced thousands of times: expanded, gigabytes.
  std::string references;
  // 4096 references to a 1 MiB entity would expand to 4 GiB of cache-root text.
  for (int i = 0; i < 4096; ++i) references += "&big;";
  const std::string cases[] = {
      "<!DOCTYPE velmod-proxy [<!ENTITY secret SYSTEM \"" + path_of("secret.txt") +
          "\">]><velmod-proxy><cache-root>&secret;</cache-root>" + listen + "</velmod-proxy>",
      "<!DOCTYPE velmod-proxy [<!ENTITY secret SYSTEM \"file://" + path_of("secret.txt") +
          "\">]><velmod-proxy><cache-root/><listen spec=\"&secret;\"><forward "
          "to=\"10.0.0.1\"/></listen></velmod-proxy>",
      "<!DOCTYPE velmod-proxy [<!ENTITY % dtd SYSTEM \"" + path_of("secret.dtd") +
          "\"> %dtd;]><velmod-proxy><cache-root>&inner;</cache-root>" + listen + "</velmod-proxy>",
      "<!DOCTYPE velmod-proxy SYSTEM \"" + path_of("secret.dtd") + "\"><velmod-proxy><cache-root>&inner;</cache-root>" +
          listen + "</velmod-proxy>",
      std::string(head) + "<!DOCTYPE velmod-proxy [<!ENTITY big \"" + std::string(1 << 20, 'x') +
          "\">]><velmod-proxy><cache-root>" + references + "</cache-root>" + listen + "</velmod-proxy>",
      "<!DOCTYPE velmod-proxy><velmod-proxy>" + listen + "</velmod-proxy>",
  };
  for (const std::string& contents : cases) {
    SCOPED_TRACE(contents.substr(0, 120));
    log_capture_t log;
    config_t config;
    const std::string path = write("velmod-proxy.xml", contents);
    try {
      config.reload(service_, path);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      const std::string text = e.what();
      // Every case, including the bare DOCTYPE with no subset, must fail with this same reason, so
      // the refusal cannot depend on what the declaration holds.
      EXPECT_EQ(0u, text.find("Unable to load config file " + path + " because of it has a document type declaration"))
          << text;
      // The message must be a single line.
      EXPECT_EQ(std::string::npos, text.find('\n')) << text;
    }
    // The config is fresh and its only reload failed, so any listen here would have come from the
    // refused file.
    EXPECT_TRUE(config.listens.empty());
    for (const std::string& line : log.lines()) EXPECT_EQ(std::string::npos, line.find("127.0.0.9")) << line;
  }
}
