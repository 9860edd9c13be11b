#pragma once

// XPath evaluation over one parsed configuration document, with the library's objects owned by RAII handles.

#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <memory>
#include <string>

struct xml_document_deleter {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using xml_document_ptr = std::unique_ptr<xmlDoc, xml_document_deleter>;

struct xpath_object_deleter {
  void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};
using xpath_object_ptr = std::unique_ptr<xmlXPathObject, xpath_object_deleter>;

// The message of an error the XML library recorded, without its line feed; a fixed text when it recorded none.
std::string xml_error_text(const xmlError* error);

class xpath_t {
 public:
  // The document must outlive the evaluator.
  explicit xpath_t(xmlDoc* document);

  xpath_object_ptr eval_xpath(const std::string& expression) const;
  // int or std::string; the value is logged at DEBUG.
  template <typename T>
  T eval_xpath(const std::string& expression) const;
  // The fallback stands in when the result cannot be converted to a text.
  std::string eval_xpath(const std::string& expression, const std::string& fallback) const;

  // Truncates toward zero.
  static void convert(xpath_object_ptr result, int& value);
  static void convert(xpath_object_ptr result, std::string& value);
  static void throw_if_empty_nodeset(const xmlXPathObject& result);

 private:
  struct context_deleter {
    void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
  };
  std::unique_ptr<xmlXPathContext, context_deleter> context_;
};

template <>
int xpath_t::eval_xpath<int>(const std::string& expression) const;
template <>
std::string xpath_t::eval_xpath<std::string>(const std::string& expression) const;
