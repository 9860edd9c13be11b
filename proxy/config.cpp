#include "proxy/config.h"

#include <libxml/parser.h>

#include <boost/variant/apply_visitor.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <memory>
#include <typeinfo>

#include "io/detail/spec_parse_error.h"
#include "io/detail/spec_parser.h"
#include "kern/exception.h"
#include "kern/failure_report.h"
#include "kern/file.h"
#include "kern/last_error.h"
#include "kern/log_escape.h"
#include "kern/logger.h"
#include "kern/mbuf.h"
#include "kern/text.h"
#include "kern/trace_frame.h"
#include "proxy/config_spec_log.h"
#include "proxy/xpath.h"

config_t config;

namespace {

// Nothing outside the file is ever read: no DTD, no external entity, no network. Entity references stay
// unexpanded, and the library's own error printing is off since every failure is reported here.
constexpr int parse_options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// A configuration has no use for a document type: its entities would be expanded wherever the text is read, a few
// kilobytes into gigabytes. The parse stops at the declaration, before any subset is read.
void stop_at_document_type(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

// The stop leaves the document well-formed as far as it went, and its code in the context alone.
bool stopped_at_document_type(const xmlParserCtxt& parser) {
  return parser.errNo == XML_ERR_USER_STOP;
}

// A configuration is a few kilobytes; anything far larger is refused before it is read into memory.
constexpr std::uint64_t largest_config_file = 16 * 1024 * 1024;

struct parser_context_deleter {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

[[noreturn]] void refuse_oversized(const std::string& path) {
  THROW_D_EXCEPTION(open_io_error_exception,
                    "Unable to load config file %s because of it is larger than %" PRIu64 " bytes", path.c_str(),
                    largest_config_file);
}

mbuf_t read_file(const std::string& path) {
  if (path.empty())
    THROW_D_EXCEPTION(open_io_error_exception, "Unable to load config file \"\" because of an empty path");
  file_t file;
  file.full_path = path;
  file.split_full_path();
  errno = 0;
  if (!file.stat()) {
    char reason[256];
    THROW_D_EXCEPTION(open_io_error_exception, "Unable to load config file %s because of %s", path.c_str(),
                      format_system_message(reason, sizeof reason, static_cast<unsigned long>(errno)));
  }
  if (static_cast<std::uint64_t>(file.status.st_size) > largest_config_file) refuse_oversized(path);
  mbuf_t contents;
  try {
    file2mbuf(contents, path.c_str(), 0, whole_file);
  } catch (const io_error_exception_shell_t& e) {
    THROW_D_EXCEPTION(open_io_error_exception, "Unable to load config file %s because of %s", path.c_str(), e.what());
  }
  // The file may have grown since its status was read.
  if (contents.size > largest_config_file) refuse_oversized(path);
  return contents;
}

xml_document_ptr parse_document(const std::string& path, const mbuf_t& contents) {
  xmlInitParser();
  std::unique_ptr<xmlParserCtxt, parser_context_deleter> parser(xmlNewParserCtxt());
  if (!parser) {
    THROW_D_EXCEPTION(open_io_error_exception, "Unable to load config file %s because of %s", path.c_str(),
                      xml_error_text(xmlGetLastError()).c_str());
  }
  parser->sax->internalSubset = stop_at_document_type;
  xml_document_ptr document(xmlCtxtReadMemory(parser.get(), contents.data ? contents.data : "",
                                              static_cast<int>(contents.size), path.c_str(), nullptr, parse_options));
  if (stopped_at_document_type(*parser)) {
    THROW_D_EXCEPTION(open_io_error_exception,
                      "Unable to load config file %s because of it has a document type declaration", path.c_str());
  }
  if (!document) {
    THROW_D_EXCEPTION(open_io_error_exception, "Unable to load config file %s because of %s", path.c_str(),
                      xml_error_text(xmlCtxtGetLastError(parser.get())).c_str());
  }
  return document;
}

// The text a number field refuses is a bad cast with nothing in it about where it stood.
constexpr const char* not_a_number = "holds no number of its type";

std::string clause_text(const io::detail::spec_clause_t& clause) {
  return std::string(clause.key) + "(" + std::string(clause.value) + ")";
}

// The first clause that makes a number field refuse its text, tried with the family clause alone; the whole spec
// when none does by itself.
std::string refused_number_clause(boost::asio::io_context& service, const std::string& spec) {
  const io::detail::spec_clause_list clauses = io::detail::cut_server_spec(spec);
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    io::detail::spec_clause_list pair{clauses.front()};
    if (i != 0) pair.push_back(clauses[i]);
    try {
      io::detail::make_server_descriptor(service, pair);
    } catch (const std::bad_cast&) {
      return clause_text(clauses[i]);
    } catch (...) {
    }
  }
  return spec;
}

io::server_descriptor_variant parse_listen_spec(boost::asio::io_context& service, const std::string& spec) {
  try {
    return io::parse_server_spec(service, spec);
  } catch (const std::bad_cast&) {
    THROW_D_EXCEPTION(io::spec_parse_error, "spec %s: clause %s %s", log_escaped(spec).c_str(),
                      log_escaped(refused_number_clause(service, spec)).c_str(), not_a_number);
  }
}

config_t::listen_t read_listen(boost::asio::io_context& service, const xpath_t& xpath, int index) {
  config_t::listen_t listen;
  // string() gives the empty text for a missing attribute, which the grammar refuses as an empty server spec.
  listen.spec = xpath.eval_xpath(string_printf("string(/velmod-proxy/listen[%d]/@spec)", index), "ip");
  listen.server = parse_listen_spec(service, listen.spec);
  boost::apply_visitor(log_server_spec(), listen.server);

  const int forward_count = xpath.eval_xpath<int>(string_printf("count(/velmod-proxy/listen[%d]/forward[@to])", index));
  if (forward_count <= 0) THROW_BUG("must be at least one forward child tag in listen[%d] tag", index);

  listen.forwards.set_capacity(static_cast<std::size_t>(forward_count));
  for (int j = 1; j <= forward_count; ++j) {
    std::string to =
        xpath.eval_xpath<std::string>(string_printf("string(/velmod-proxy/listen[%d]/forward[@to][%d]/@to)", index, j));
    // Only a check: the text is kept whole either way and read again at connect time.
    try {
      for (const io::endpoint_variant& endpoint : io::parse_client_spec(service, to))
        boost::apply_visitor(log_client_spec(), endpoint);
    } catch (const std::bad_cast&) {
      LOG_ERROR("Cannot parse client spec %s because of a number field %s", log_escaped(to).c_str(), not_a_number);
    } catch (...) {
      report_current_exception(log_level::error, "Cannot parse client spec %s", log_escaped(to).c_str());
    }
    listen.forwards.push_back(std::move(to));
  }
  return listen;
}

}  // namespace

void config_t::reload(boost::asio::io_context& service, const std::string& path) {
  TRACE_FRAME();
  std::vector<listen_t> new_listens;
  std::string new_cache_root;

  const mbuf_t contents = read_file(path);
  const xml_document_ptr document = parse_document(path, contents);
  const xpath_t xpath(document.get());

  if (xpath.eval_xpath<int>("count(/velmod-proxy/cache-root)") != 0)
    new_cache_root = xpath.eval_xpath<std::string>("string(/velmod-proxy/cache-root)");

  const int listen_count = xpath.eval_xpath<int>("count(/velmod-proxy/listen)");
  for (int i = 1; i <= listen_count; ++i) {
    try {
      new_listens.push_back(read_listen(service, xpath, i));
    }
    VELMOD_CATCH_AND_REPORT(log_level::error, "Cannot load listen tag")
  }
  if (new_listens.empty()) THROW_BUG("Unable to load config file %s because of no usable listen element", path.c_str());

  listens.swap(new_listens);
  cache_root.swap(new_cache_root);
}
