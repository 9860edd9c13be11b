/*
 * Checks xpath_t's typed evaluation against a small parsed document: results of count, string and
 * number converted to int and to text, the error for an empty node set or for an expression that
 * does not parse, the overload with a fallback value, and the refusal of a null document. A
 * captured log confirms the debug and fallback lines.
 */
#include "proxy/xpath.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <string>

#include "io/log_capture.h"
#include "kern/exception.h"

namespace {

const char document_text[] = "<velmod-proxy><cache-root>/r</cache-root><n>12.9</n><n>-3.5</n></velmod-proxy>";

xml_document_ptr parsed() {
  // The size drops the array's terminating zero; XML_PARSE_NONET keeps libxml2 from any network
  // access.
  return xml_document_ptr(xmlReadMemory(document_text, sizeof document_text - 1, nullptr, nullptr, XML_PARSE_NONET));
}

// Turns a value or an exception into one string so a table can expect either; PrintToString quotes
// strings, hence the quoted text results.
template <typename T>
std::string outcome_of(const xpath_t& xpath, const std::string& expression) {
  try {
    return ::testing::PrintToString(xpath.eval_xpath<T>(expression));
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace

TEST(xpath, converts_results_and_refuses_what_has_no_value) {
  const xml_document_ptr document = parsed();
  ASSERT_TRUE(document);
  const xpath_t xpath(document.get());
  log_capture_t log;
  const struct {
    std::string expression;
    std::string as_int;
    std::string as_text;
  } cases[] = {
      {"count(/velmod-proxy/cache-root)", "1", "\"1\""},
      {"string(/velmod-proxy/cache-root)", "0", "\"/r\""},
      {"string(/velmod-proxy/none)", "0", "\"\""},
      // Numbers are truncated toward zero.
      {"number(/velmod-proxy/n[1])", "12", "\"12.9\""},
      {"number(/velmod-proxy/n[2])", "-3", "\"-3.5\""},
      {"/velmod-proxy/cache-root", "0", "\"/r\""},
      {"/velmod-proxy/none", "error: attempt to convert empty nodeset to number or string type",
       "error: attempt to convert empty nodeset to number or string type"},
  };
  // Each expression goes through both conversions: a string that is no number reads as 0 as an
  // int.
  for (const auto& c : cases) {
    EXPECT_EQ(c.as_int, outcome_of<int>(xpath, c.expression)) << c.expression;
    EXPECT_EQ(c.as_text, outcome_of<std::string>(xpath, c.expression)) << c.expression;
  }
  EXPECT_LE(0, log.find_ending("Result for string(/velmod-proxy/cache-root) is /r"));

  // Only the start of the message is pinned; the reason after it comes from libxml2.
  const std::string bad = outcome_of<int>(xpath, "count(");
  EXPECT_EQ(0u, bad.find("error: Cannot parse xpath expression 'count(' because of '")) << bad;
}

TEST(xpath, the_fallback_stands_in_for_a_result_without_a_value) {
  const xml_document_ptr document = parsed();
  const xpath_t xpath(document.get());
  log_capture_t log;
  EXPECT_EQ("/r", xpath.eval_xpath("string(/velmod-proxy/cache-root)", "ip"));
  EXPECT_EQ("", xpath.eval_xpath("string(/velmod-proxy/listen/@spec)", "ip"));
  EXPECT_EQ("ip", xpath.eval_xpath("/velmod-proxy/listen/@spec", "ip"));
  EXPECT_LE(0, log.find_ending("/velmod-proxy/listen/@spec gave no result because of "));
  EXPECT_LE(0, log.find_ending("Use default value ip"));
  // An expression that does not parse is no missing value: the fallback does not hide it.
  EXPECT_THROW(xpath.eval_xpath("/velmod-proxy[", "ip"), BUG_exception_shell_t);
}

TEST(xpath, refuses_a_missing_document) {
  EXPECT_THROW(xpath_t{nullptr}, BUG_exception_shell_t);
}
