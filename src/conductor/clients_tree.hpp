// The tree of reporting processes. Every client is a node keyed by the host
// and process id it sent (kept exactly as sent: text 123 and integer 123 are
// different clients) with its own stack of open contexts. Nodes are never
// removed; a node whose contexts were all handed out by its terminate walk is
// terminated and refuses further use. An index from (host, pid) to node finds
// a client in constant time whatever the size of the tree; every node that
// joins the tree (registered, or linked below a node of the tree) enters it.
//
// Every walk over the tree is iterative, so no depth of client chain can
// exhaust the stack of the server.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace relvo {

class ClientNode;
class ClientsTree;

// The lazy terminate walk of a node (see ClientNode::terminate): hands out
// (node, context) pairs in post-order, each context while it is still the top
// of its node's stack. Asking for the next pair first removes the pair handed
// out before if it is still the top (a consumer may have removed it itself),
// and a node is marked terminated once its stack is empty, before its
// parent's contexts are handed out. Nothing happens before the first next().
class TerminateWalk {
 public:
  using Pair = std::pair<ClientNode*, DocNodePtr>;

  TerminateWalk() = default;
  TerminateWalk(ClientNode* node, bool with_children);

  // The next pair, or nothing once the walk has ended.
  std::optional<Pair> next();

 private:
  struct Frame {
    ClientNode* node;
    std::size_t next_child;
    bool with_children;
  };
  std::vector<Frame> frames_;
  std::optional<Pair> pending_;
};

class ClientNode {
 public:
  explicit ClientNode(Value host, Value pid, ClientNode* parent = nullptr);
  ClientNode(const ClientNode&) = delete;
  ClientNode& operator=(const ClientNode&) = delete;

  Value host;
  Value pid;
  ClientNode* parent = nullptr;                    // back reference, null for the root
  std::vector<DocNodePtr> ctx_stack;               // bottom first; holds references, never ownership
  bool terminated = false;
  std::vector<std::unique_ptr<ClientNode>> children;  // in order of attachment

  void set_parent(ClientNode* node);
  // Takes the child, makes this node its parent and appends it; returns it.
  // When this node belongs to a tree, the child and its subtree join it.
  ClientNode* add_child(std::unique_ptr<ClientNode> child);
  TerminateWalk terminate(bool terminate_children = true);
  // Pushes `ctx` unless the node is terminated; then it writes the refusal
  // line to `out` (standard output, never blocking, by default) and changes
  // nothing.
  void add_ctx(DocNodePtr ctx, std::ostream* out = nullptr);
  // "Client (host, pid, stack [ctx, ctx])"
  std::string str() const;
  // `level` tabs, the node text and a line break, then (when recursive) each
  // child's subtree one level deeper.
  std::string subtree_text(int level = 0, bool recursive = true) const;
  // The top of this node's stack, else the nearest ancestor's, else null.
  DocNodePtr cur_ctx() const;
  // Removes and returns the top of the stack; null when it is empty.
  DocNodePtr pop_ctx();

 private:
  friend class ClientsTree;
  ClientsTree* tree_ = nullptr;  // the tree whose index holds this node
};

class ClientsTree {
 public:
  explicit ClientsTree(bool verbose = false);
  ~ClientsTree();
  ClientsTree(const ClientsTree&) = delete;
  ClientsTree& operator=(const ClientsTree&) = delete;

  ClientNode* root() const { return root_.get(); }
  std::int64_t size = 0;  // nodes ever added
  bool verbose = false;
  // Where dumps and refusals go. When null: standard output, written so that
  // it never blocks (core/stdout_writer.hpp); what it cannot take is dropped
  // with a warning in the tree's logger, "oxbench.relvo.clients".
  std::ostream* out = nullptr;

  // "Empty ClientsTree", or one tab-indented line per node.
  std::string str() const;
  std::int64_t get_num_ctxs() const;
  std::int64_t _get_num_ctxs(const ClientNode* node) const;

  // Registers a client and returns its node (the one that exists when the
  // pair is known). The first client becomes the root whatever its parent
  // values; any later one goes under its parent, which must be registered
  // (UnknownParentClientError otherwise).
  ClientNode* add_client(const Value& host, const Value& pid, const Value& parenthost, const Value& parentpid);
  ClientNode* find_client(const Value& host, const Value& pid) const;
  ClientNode* _find_client(ClientNode* cur, const Value& host, const Value& pid) const;

  // These four raise UnknownClientError(host, pid) for a client that is not
  // registered or is terminated, before anything changes.
  DocNodePtr get_client_ctx(const Value& host, const Value& pid) const;
  void push_client_ctx(const Value& host, const Value& pid, DocNodePtr ctx);
  DocNodePtr pop_client_ctx(const Value& host, const Value& pid);
  TerminateWalk terminate_client(const Value& host, const Value& pid);

  bool is_empty() const { return size == 0; }
  // Removes every node, and with them the references their stacks hold: the
  // tree is empty again.
  void clear();
  // Writes str() and a new line to `out` (flushed), or to standard output.
  void dump() const;

 private:
  friend class ClientNode;
  ClientNode* live_client(const Value& host, const Value& pid) const;
  // Enters `node` and every node below it into the index.
  void index_subtree(ClientNode* node);

  std::unique_ptr<ClientNode> root_;
  // Nodes by the hash of their (host, pid); equal identities hash alike, as
  // Value equality has them (1, 1.0 and True alike; text never like a number).
  std::unordered_map<std::size_t, std::vector<ClientNode*>> index_;
};

}  // namespace relvo
