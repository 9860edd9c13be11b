#pragma once

// Announced lists of many small files for the cache's merge and prune measurements, with their contents, and the
// repository revisions that hold them on disk in the stored form the start-up scan reads back.

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy/cache_types.h"

namespace bench {

struct listed_file {
  cache::file_info_t info;
  std::string contents;
};

// count files "dir/file-<i>.bin" of 64 to 575 bytes; another seed gives other contents under the same names.
std::vector<listed_file> make_list(std::size_t count, std::uint64_t seed);
std::vector<cache::file_info_t> infos_of(const std::vector<listed_file>& files);

// Writes every file of the list into root / name / revision under its stored name.
void store_revision(const boost::filesystem::path& root, const std::string& name, std::uint64_t revision,
                    const std::vector<listed_file>& files);
// Hard links of revision from's stored files into revision to, as the cache makes them for a file both revisions
// announce.
void link_revision(const boost::filesystem::path& root, const std::string& name, std::uint64_t from, std::uint64_t to,
                   const std::vector<listed_file>& files);

// The server's "SNF_UPDATE" of the list at revision with list number 2, without its sequence number.
std::string snf_update(const std::string& name, std::uint64_t revision, const std::vector<cache::file_info_t>& files);

}  // namespace bench
