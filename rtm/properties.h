// Hierarchical key/value store used for component profiles, manager settings and
// configuration sets. Keys are dotted paths ("exec_cxt.periodic.rate"); a node's
// children are the keys that extend its path by one or more components. Insertion
// order of leaf keys is kept, so profiles are presented in the order they were given.
#ifndef RTM_PROPERTIES_H
#define RTM_PROPERTIES_H

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace coil {

class Properties {
 public:
  Properties();
  // {"key", "value", ..., ""}: pairs, terminated by an empty key.
  explicit Properties(const char* const entries[]);

  std::string getProperty(const std::string& key, const std::string& def = "") const;
  void setProperty(const std::string& key, const std::string& value);
  // Sets the value only when the key is not present yet.
  void setDefault(const std::string& key, const std::string& value);
  bool hasKey(const std::string& key) const;
  bool removeProperty(const std::string& key);
  // All leaf keys with their full paths, in insertion order.
  std::vector<std::string> propertyNames() const;
  // Names of the direct children of the root ("conf.default.x" -> "conf"), in order
  // of first appearance.
  std::vector<std::string> childNames() const;
  // The sub-tree under "prefix." with keys relative to it; empty prefix = copy.
  Properties getNode(const std::string& prefix) const;
  // Copies every key of other into this one, replacing existing values.
  void merge(const Properties& other);
  // Same as merge, but with every key of other put under "prefix.".
  void mergeUnder(const std::string& prefix, const Properties& other);
  // Reads "key: value" / "key = value" / "key value" lines; '#' and '!' start
  // comments, a trailing backslash continues the line. Returns false on a read error.
  bool load(std::istream& in);
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  int find(const std::string& key) const;
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace coil

#endif  // RTM_PROPERTIES_H
