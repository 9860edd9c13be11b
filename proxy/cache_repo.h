#pragma once

#include <atomic>
#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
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
// every member but the constructor under its lock, and the static carry_out functions on its worker without it.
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
    // The same files by stored name: two sizes under one name would share one final file and one download file.
    std::unordered_map<std::string, file_ptr_t> stored_names;
    // Set, without the cache's lock, by the disk work that found a directory of the entity not the proxy's alone:
    // its lists are then held as never announced, so nothing is written, read or served through that directory.
    std::shared_ptr<std::atomic<bool>> refused = std::make_shared<std::atomic<bool>>(false);
  };

  // The disk work of a merge, for the worker: the entity's directories, then each new file settled as a hard link of
  // its ready source (when there is one) or not existent. Until then the new files are pending.
  struct link_work_t {
    // The entity's directory, made (with its list directory) when missing; empty when there is nothing to do.
    file_ctx_t::dir_ptr_t dir;
    std::shared_ptr<std::atomic<bool>> refused;
    std::vector<std::pair<file_ptr_t, file_ptr_t>> files;
  };

  // The disk work of pruning: revision directories that left the index, with the files they held.
  struct removal_t {
    std::vector<std::pair<repo_dir_t, files_t>> revisions;
  };

  // Revisions kept per list name by clean_revisions.
  static constexpr std::size_t kept_revisions = 3;

  // Creates the root when missing, takes its lock and scans it, measuring files on several threads and reporting the
  // progress to a service manager. Directories and files it cannot use are skipped with a warning and left on disk;
  // symbolic links are never followed. Fails only when the root itself cannot be used or another holds its lock.
  explicit repo_t(const boost::filesystem::path& root);

  const boost::filesystem::path& root() const { return root_; }
  const std::vector<entity_t>& entities() const { return entities_; }

  // The entity, created when missing (its directory is the merge's disk work). Refuses a list name that would leave
  // the root.
  entity_t& get_entity(const std::string& name, std::uint64_t revision);
  // A copy of the key's list; empty for a list never announced, for which nothing is created.
  files_t get_files(const repo_key_t& key) const;
  // An announced list checked and its file contexts made, without the cache's lock.
  struct prepared_list_t {
    repo_key_t key;
    files_t files;
    std::vector<std::string> leaves;
  };

  // Checks one announced list and makes a pending context per file; no lock, no disk. A list with any name or MD5
  // text that would leave the root, or two sizes under one stored name, is refused whole.
  static prepared_list_t prepare(const boost::filesystem::path& root, const repo_key_t& key,
                                 const std::vector<file_info_t>& files);
  // Records a prepared list in the index, in time linear in its length: files the entity holds are reused, new ones
  // stay pending until the returned work has made them hard links of ready files of other revisions, or not
  // existent. Refused, before anything changes, when a new file's stored name is taken by another size.
  link_work_t merge(prepared_list_t&& prepared);
  link_work_t merge(const repo_key_t& key, const std::vector<file_info_t>& files) {
    return merge(prepare(root_, key, files));
  }
  // Makes the directories and links; blocking disk work without the cache's lock. Stops early, leaving the rest not
  // existent, once stopping says so. A directory that is a symbolic link or not the proxy's alone refuses the entity
  // before any of its files settles, so no download ever starts through it. One that cannot be opened for want of
  // descriptors or memory refuses nothing: its files are fetched instead of linked, and the returned text says why
  // for the caller to log; empty otherwise.
  static std::string carry_out(
      const link_work_t& work, const std::function<bool()>& stopping = [] { return false; });
  // The first file of any entity equal to info; empty when none.
  file_ptr_t find_ctx(const file_info_t& info) const;

  // The periodic work of the cache, the index part under its lock, the disk part without.
  // Takes the mappings idle for longer than period, for the caller to release without the lock.
  std::vector<file_ctx_t::mapping_t> unload_files(std::chrono::seconds period);
  // Takes every revision of a list name below its kept_revisions highest out of the index. A revision with a file
  // in download or pending stays until a later run.
  removal_t take_old_revisions();
  // Deletes what take_old_revisions took; never follows a symbolic link.
  static void carry_out(const removal_t& removal);
  // Both steps at once.
  void clean_revisions() { carry_out(take_old_revisions()); }

 private:
  // Builds the entity of one scanned revision directory; an entity that finds no file is dropped with its directory.
  void create_entity_for_dir(const scanned_dir_t& found);
  // Indexes one measured entry; false when it stays on disk unindexed.
  bool index_entry(entity_t& entity, const scanned_entry_t& entry);
  entity_t* find_entity(const std::string& name, std::uint64_t revision);
  const entity_t* find_entity(const std::string& name, std::uint64_t revision) const;
  repo_dir_t dir_of(const std::string& name, std::uint64_t revision) const;

  // First, so that it is released last: no other process may take the root while anything here may still touch it.
  root_lock_t lock_;
  std::vector<entity_t> entities_;
  const boost::filesystem::path root_;
};

}  // namespace cache
