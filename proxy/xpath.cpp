/*
 * Evaluates XPath over one libxml2 document. The constructor builds a context whose error printing
 * is silenced. The untyped eval_xpath throws when the library returns no object. The typed
 * overloads pass that object to convert, which refuses an empty node-set and turns other types
 * into a number or text through the library. The fallback overload logs a failed conversion as a
 * notice and returns the fallback instead.
 */
#include "proxy/xpath.h"

#include <cmath>
#include <limits>

#include "kern/exception.h"
#include "kern/failure_report.h"
#include "kern/log_escape.h"
#include "kern/logger.h"

std::string xml_error_text(const xmlError* error) {
  if (!error || !error->message) return "the XML library gave no reason";
  std::string text = error->message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

namespace {

// The library still records the error for xmlGetLastError; only its printing to standard error is left out.
void keep_error_quiet(void*, xmlError*) {}

}  // namespace

xpath_t::xpath_t(xmlDoc* document) {
  if (!document) THROW_BUG("Assert: xpath_t constructor got NULL pointer");
  context_.reset(xmlXPathNewContext(document));
  if (!context_) THROW_BUG("Unable to create xpath context because of %s", xml_error_text(xmlGetLastError()).c_str());
  context_->error = keep_error_quiet;
}

xpath_object_ptr xpath_t::eval_xpath(const std::string& expression) const {
  // Cleared first so that an error reported after a failure belongs to this evaluation, not to an
  // earlier call.
  xmlResetLastError();
  xpath_object_ptr result(xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), context_.get()));
  if (!result) {
    THROW_BUG("Cannot parse xpath expression '%s' because of '%s'", expression.c_str(),
              xml_error_text(xmlGetLastError()).c_str());
  }
  return result;
}

void xpath_t::throw_if_empty_nodeset(const xmlXPathObject& result) {
  if (result.type != XPATH_NODESET) return;
  // A node-set with no nodes would otherwise convert quietly to NaN or an empty string. Refusing
  // it makes a missing element show up as an error.
  if (!result.nodesetval || result.nodesetval->nodeNr == 0 || !result.nodesetval->nodeTab)
    THROW_BUG("attempt to convert empty nodeset to number or string type");
}

void xpath_t::convert(xpath_object_ptr result, int& value) {
  throw_if_empty_nodeset(*result);
  if (result->type != XPATH_NUMBER) {
    // The conversion frees its argument whether or not it succeeds.
    result.reset(xmlXPathConvertNumber(result.release()));
    if (!result) THROW_BUG("cannot convert to int because of %s", xml_error_text(xmlGetLastError()).c_str());
  }
  // NaN and values outside int have no truncation; they read as 0 and the nearest bound.
  const double number = result->floatval;
  // The cast truncates toward zero: 3.9 gives 3 and -3.9 gives -3. A value of 1e10 stops at
  // INT_MAX, and NaN gives 0.
  if (std::isnan(number))
    value = 0;
  else if (number <= static_cast<double>(std::numeric_limits<int>::min()))
    value = std::numeric_limits<int>::min();
  else if (number >= static_cast<double>(std::numeric_limits<int>::max()))
    value = std::numeric_limits<int>::max();
  else
    value = static_cast<int>(number);
}

void xpath_t::convert(xpath_object_ptr result, std::string& value) {
  throw_if_empty_nodeset(*result);
  if (result->type != XPATH_STRING) {
    result.reset(xmlXPathConvertString(result.release()));
    if (!result) THROW_BUG("cannot convert to string because of %s", xml_error_text(xmlGetLastError()).c_str());
  }
  // A result with no string value reads as empty.
  value = result->stringval ? reinterpret_cast<const char*>(result->stringval) : "";
}

template <>
int xpath_t::eval_xpath<int>(const std::string& expression) const {
  int value = 0;
  convert(eval_xpath(expression), value);
  LOG_DEBUG("Result for %s is %d", expression.c_str(), value);
  return value;
}

template <>
std::string xpath_t::eval_xpath<std::string>(const std::string& expression) const {
  std::string value;
  convert(eval_xpath(expression), value);
  LOG_DEBUG("Result for %s is %s", expression.c_str(), log_escaped(value).c_str());
  return value;
}

std::string xpath_t::eval_xpath(const std::string& expression, const std::string& fallback) const {
  // The evaluation stays outside the try, so an expression the library rejects still throws. Only
  // a failed conversion, an empty node-set included, falls back.
  xpath_object_ptr result = eval_xpath(expression);
  try {
    std::string value;
    convert(std::move(result), value);
    LOG_DEBUG("Result for %s is %s", expression.c_str(), log_escaped(value).c_str());
    return value;
  } catch (...) {
    report_current_exception(log_level::notice, "%s gave no result", expression.c_str());
  }
  LOG_DEBUG("Use default value %s", fallback.c_str());
  return fallback;
}
