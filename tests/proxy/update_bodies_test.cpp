// The two update bodies the proxy reads itself: the agent's request and the server's file list.

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <string>
#include <vector>

#include "io/proto/text_protocol_error.h"
#include "proxy/snf_update_reader.h"
#include "proxy/update_request_reader.h"

namespace {

// Copies the text into the char vector that both readers take; no terminating zero is added.
std::vector<char> bytes(const std::string& text) {
  return std::vector<char>(text.begin(), text.end());
}

TEST(update_request_body, gives_revision_list_number_and_mask_split_at_single_blanks) {
  struct request_case {
    std::string body;
    std::uint64_t revision;
    std::int32_t list_number;
    std::string mask;
  };
  // The mask is whatever lies between the second blank and the next one: when absent, or after a
  // trailing blank, it is empty, and fields after it are ignored. The last case reaches the
  // largest 64-bit revision and a negative list number.
  const std::vector<request_case> cases = {
      {"12 3 0110", 12, 3, "0110"},
      {"12 3", 12, 3, ""},
      {"12 3 ", 12, 3, ""},
      {"12 3 0110 extra fields", 12, 3, "0110"},
      {"18446744073709551615 -1 1", 18446744073709551615ull, -1, "1"},
  };
  for (const request_case& c : cases) {
    const cln_side::update_request_body_t read = cln_side::read_update_request_body(bytes(c.body));
    EXPECT_EQ(c.revision, read.revision) << c.body;
    EXPECT_EQ(c.list_number, read.list_number) << c.body;
    EXPECT_EQ(c.mask, std::string(read.mask.begin(), read.mask.end())) << c.body;
  }
}

// The last two bodies are each one past the largest revision and the largest list number the
// fields can hold.
TEST(update_request_body, refuses_missing_empty_and_non_decimal_numbers) {
  // Two blanks in a row leave the list number empty; a revision takes decimal digits only.
  for (const std::string body : {"", "12", "12 ", "12  3 0110", " 12 3 0110", "-1 3 0110", "+12 3 0110", "12 x 01",
                                 "18446744073709551616 3 0", "12 2147483648 0"})
    EXPECT_THROW(cln_side::read_update_request_body(bytes(body)), boost::bad_lexical_cast) << '"' << body << '"';
}

// Renders each file as size|md5|name; so one string comparison checks the count, the order and
// every field, and an empty md5 or name shows as adjacent bars.
std::string text_of(const std::vector<cache::file_info_t>& files) {
  std::string text;
  for (const cache::file_info_t& file : files)
    text += std::to_string(file.size) + "|" + file.md5 + "|" + file.name + ";";
  return text;
}

TEST(snf_update_body, gives_revision_list_number_and_one_file_a_line) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  struct list_case {
    const char* what;
    std::string body;
    std::uint64_t revision;
    std::int32_t list_number;
    std::string files;
    // What is relayed: the body without its one final line feed.
    std::string relayed;
  };
  // A body is the revision line, the list number line, then one file a line; only its one final
  // line feed is dropped, so in "5\n2\n\n" the blank line left over becomes one file of size 0
  // with empty fields.
  const std::vector<list_case> cases = {
      {"no files, final line feed", "5\n2\n", 5, 2, "", "5\n2"},
      {"no final line feed", "5\n2", 5, 2, "", "5\n2"},
      {"one final line feed only", "5\n2\n\n", 5, 2, "0||;", "5\n2\n"},
      {"files", "7\n-1\n10 " + md5 + " a.bin\n0 " + md5 + " empty\n", 7, -1,
       "10|" + md5 + "|a.bin;0|" + md5 + "|empty;", "7\n-1\n10 " + md5 + " a.bin\n0 " + md5 + " empty"},
      {"blanks inside and around a name", "1\n0\n  1024 " + md5 + "  dir/my file.dat  \r\n", 1, 0,
       "1024|" + md5 + "|dir/my file.dat;", "1\n0\n  1024 " + md5 + "  dir/my file.dat  \r"},
      {"fields missing", "1\n0\n12\n12 " + md5 + "\n", 1, 0, "12||;12|" + md5 + "|;", "1\n0\n12\n12 " + md5},
      // A size takes decimal digits only; what follows an unreadable field stays empty.
      {"sizes that are no size", "1\n0\n-5 " + md5 + " a\n+5 " + md5 + " b\n5x " + md5 + " c\n", 1, 0, "0||;0||;0||;",
       "1\n0\n-5 " + md5 + " a\n+5 " + md5 + " b\n5x " + md5 + " c"},
      {"empty line between files", "1\n0\n3 " + md5 + " a\n\n4 " + md5 + " b", 1, 0,
       "3|" + md5 + "|a;0||;4|" + md5 + "|b;", "1\n0\n3 " + md5 + " a\n\n4 " + md5 + " b"},
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Not const: the reader strips the final line feed from the body in place, and what remains is
    // checked below as the relayed text.
    std::vector<char> body = bytes(c.body);
    const srv_side::snf_update_body_t read = srv_side::read_snf_update_body(body);
    EXPECT_EQ(c.revision, read.revision);
    EXPECT_EQ(c.list_number, read.list_number);
    EXPECT_EQ(c.files, text_of(read.files));
    EXPECT_EQ(c.relayed, std::string(body.begin(), body.end()));
  }
}

TEST(snf_update_body, refuses_a_revision_or_list_number_that_is_not_a_whole_line_number) {
  // A carriage return before the line feed belongs to the line; a missing line converts from nothing.
  for (const std::string body : {"", "\n", "5", "5\n", "5\r\n2\n", "5\n2\r\n", "-5\n2\n", "5\nx\n", " 5\n2\n"}) {
    std::vector<char> copy = bytes(body);
    EXPECT_THROW(srv_side::read_snf_update_body(copy), boost::bad_lexical_cast) << '"' << body << '"';
  }
}

// With the header's line feed, N further line feeds leave N empty lines once the final one is
// dropped, and each empty line is read as a file: max_listed_files passes, and one more fails with
// a protocol error rather than a conversion error.
TEST(snf_update_body, refuses_more_files_than_a_list_may_hold) {
  const std::string header = "5\n2\n";
  std::vector<char> at_limit = bytes(header + std::string(srv_side::max_listed_files, '\n'));
  EXPECT_EQ(srv_side::max_listed_files, srv_side::read_snf_update_body(at_limit).files.size());
  std::vector<char> beyond = bytes(header + std::string(srv_side::max_listed_files + 1, '\n'));
  EXPECT_THROW(srv_side::read_snf_update_body(beyond), io::proto::text_protocol_error_shell_t);
}

}  // namespace
