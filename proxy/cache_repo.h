#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "proxy/cache.h"
#include "proxy/cache_file_ctx.h"
#include "proxy/cache_root_lock.h"
#include "proxy/cache_types.h"

namespace cache {

struct scanned_dir_t;
struct scanned_entry_t;

// The repository: root / list name / revision / stored name on disk, and the index of what it holds. The directory
// alone is the state: the scan at start rebuilds everything from it. No lock of its own: the update cache calls
// every operation but the constructor under its lock.
class cache_t::repo_t : boost::noncopyable {
 public:
  typedef boost::shared_ptr<file_ctx_t> file_ptr_t;
  typedef std::vector<file_ptr_t> files_t;

  // One announced list: a list name and one revision of it.
  struct entity_t {
    std::string name;
    std::uint64_t revision = 0;
    // Platform text -> the files that platform's list announced, in announcement order.
    std::unordered_map<std::string, files_t> lists;
    // Every file of the entity once, whichever lists name it; replaced lists leave their files here until pruning.
    std::unordered_map<file_info_t, file_ptr_t, file_info_hash_t> index;
  };

  // Revisions kept per list name by clean_revisions.
  static constexpr std::size_t kept_revisions = 3;

  // Creates the root when missing, takes its lock and scans it, measuring files on several threads and reporting the
  // progress to a service manager. Directories and files it cannot use are skipped with a warning and left on disk;
  // symbolic links are never followed. Fails only when the root itself cannot be used or another holds its lock.
  explicit repo_t(const boost::filesystem::path& root);

  const boost::filesystem::path& root() const { return root_; }
  const std::vector<entity_t>& entities() const { return entities_; }

  // The entity, created with its directory when missing. Refuses a list name that would leave the root.
  entity_t& get_entity(const std::string& name, std::uint64_t revision);
  // A copy of the key's list; empty for a list never announced, for which nothing is created.
  files_t get_files(const repo_key_t& key) const;
  // Records one announced list: files the entity holds are reused, files another revision holds ready become hard
  // links, the rest are not existent. A list with any name or MD5 text that would leave the root is refused whole,
  // before anything is created.
  void merge(const repo_key_t& key, const std::vector<file_info_t>& files);
  // The first file of any entity equal to info; empty when none.
  file_ptr_t find_ctx(const file_info_t& info) const;

  // The periodic work of the cache: plain calls, made under the cache's lock by its timers.
  // Releases the mappings idle for longer than period.
  void unload_files(std::chrono::seconds period);
  // Deletes every revision of a list name below its kept_revisions highest.
  void clean_revisions();

 private:
  // Builds the entity of one scanned revision directory; an entity that finds no file is dropped with its directory.
  void create_entity_for_dir(const scanned_dir_t& found);
  // Indexes one measured entry; false when it stays on disk unindexed.
  bool index_entry(entity_t& entity, const scanned_entry_t& entry);
  entity_t* find_entity(const std::string& name, std::uint64_t revision);
  const entity_t* find_entity(const std::string& name, std::uint64_t revision) const;
  boost::filesystem::path dir_of(const std::string& name, std::uint64_t revision) const;

  // First, so that it is released last: no other process may take the root while anything here may still touch it.
  root_lock_t lock_;
  std::vector<entity_t> entities_;
  const boost::filesystem::path root_;
};

}  // namespace cache
