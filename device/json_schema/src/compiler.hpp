// Turns a schema document into its tree of nodes: finds the "$id"s and anchors first, then
// compiles each subschema once, resolving "$ref"s within the document.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "schema.hpp"

namespace zeda::json_schema::detail {

class compiler {
 public:
  explicit compiler(const json& document) : document_(document) {}

  // Throws std::invalid_argument for a schema that cannot be used.
  schema_tree compile();

  // The node of the schema at `location` in the document; a location is compiled only once,
  // which also ends the recursion of a schema that refers to itself.
  const node* subschema(const pointer& location);

 private:
  void index(const json& schema, const pointer& location, std::string base);
  std::string base_of(const pointer& location, const json& schema);
  const node* resolve(const std::string& ref, const std::string& base, const pointer& location);
  void build(node& target, const json& schema, const pointer& location);
  // Points every "$ref" at the end of its chain of "$ref"s, so that validation takes it in one
  // step, and gives every node the default along its chain; a chain that runs in a circle has no
  // end.
  void link_reference_chains();

  const json& document_;
  std::map<std::string, pointer> resources_;  // URI without fragment -> location of its schema
  std::map<std::string, pointer> anchors_;    // URI with a plain-name fragment -> location
  std::map<std::string, std::string> bases_;  // location -> base URI for its references
  std::map<std::string, node*> compiled_;     // location -> its node
  schema_tree tree_;

  // "$ref"s wait here to be resolved, so that compiling recurses only as deep as the schema
  // nests, not as long as a chain of references runs.
  struct pending_ref {
    node* source;
    std::string ref;
    std::string base;
    pointer location;
  };
  std::vector<pending_ref> pending_refs_;
};

}  // namespace zeda::json_schema::detail
