/*
 * Keeps the tree of reporting clients. ClientNode owns its children and holds a stack of context
 * references. ClientsTree owns the root plus a hash index from (host, pid) to nodes, so a lookup
 * needs no walk. TerminateWalk hands out a node's contexts, children before parents. add_child
 * enters a new subtree into the index of the tree its parent already belongs to, so every node
 * below the root stays findable. Every walk uses an explicit stack, and dumps and refusals go to a
 * given stream or to non-blocking standard output.
 */
#include "conductor/clients_tree.hpp"

#include <functional>
#include <ostream>
#include <stdexcept>

#include "core/logging.hpp"
#include "core/stdout_writer.hpp"
#include "exceptions/fault_catalog.hpp"

namespace relvo {

namespace {

// Writes `text` to `out`, flushed, or else to standard output without ever
// blocking, warning in the tree's logger of what was dropped.
void emit(std::ostream* out, std::string_view text, std::string_view what) {
  // A given stream gets the text flushed at once. The logger is fetched only on the
  // standard-output path, and only once thanks to the static.
  if (out) {
    *out << text << std::flush;
    return;
  }
  static Logger& log = Logger::get("oxbench.relvo.clients");
  print_stdout(text, log, what);
}

}  // namespace

// ---- TerminateWalk --------------------------------------------------------

TerminateWalk::TerminateWalk(ClientNode* node, bool with_children) {
  // A null node leaves frames_ empty, so the first next() already returns nothing.
  if (node) frames_.push_back({node, 0, with_children});
}

std::optional<TerminateWalk::Pair> TerminateWalk::next() {
  // The pair handed out last is popped only while the same context is still on top. If the
  // consumer has popped it or pushed another, the stack is left as it is.
  if (pending_) {
    auto& [node, ctx] = *pending_;
    if (!node->ctx_stack.empty() && node->ctx_stack.back() == ctx) node->ctx_stack.pop_back();
    pending_.reset();
  }
  while (!frames_.empty()) {
    Frame& f = frames_.back();
    // Children first, by index: a child attached while the walk runs is walked too.
    if (f.with_children && f.next_child < f.node->children.size()) {
      // next_child is advanced before the push because push_back may move frames_, after which `f`
      // would no longer refer to a live frame.
      ClientNode* child = f.node->children[f.next_child++].get();
      frames_.push_back({child, 0, true});  // `f` is not used after this
      continue;
    }
    // A node's own contexts come only after all its children are done, one per call, top first.
    // Example: A has [y, z] and child B has [x]. The walk gives (B,x), marks B terminated, then
    // gives (A,z), (A,y), marks A terminated and ends.
    if (!f.node->ctx_stack.empty()) {
      pending_ = Pair{f.node, f.node->ctx_stack.back()};
      return pending_;
    }
    // Reached only once the stack is empty, so a node is marked terminated after every pair it had
    // was removed. Popping the frame resumes the parent's frame.
    f.node->terminated = true;
    frames_.pop_back();
  }
  return std::nullopt;
}

// ---- ClientNode -----------------------------------------------------------

ClientNode::ClientNode(Value host_, Value pid_, ClientNode* parent_)
    : host(std::move(host_)), pid(std::move(pid_)), parent(parent_) {}

void ClientNode::set_parent(ClientNode* node) {
  // A null parent is refused with std::invalid_argument and nothing changes.
  if (!node) throw std::invalid_argument("");
  parent = node;
}

ClientNode* ClientNode::add_child(std::unique_ptr<ClientNode> child) {
  if (!child) throw std::invalid_argument("");
  // The parent link is set before the move because `child` is empty afterwards. Indexing follows
  // only when this node is in a tree; a detached subtree joins the index when its top is later
  // added below an indexed node.
  child->set_parent(this);
  children.push_back(std::move(child));
  ClientNode* added = children.back().get();
  if (tree_) tree_->index_subtree(added);
  return added;
}

// Nothing changes here: contexts are popped and nodes marked only as the caller drives next().
TerminateWalk ClientNode::terminate(bool terminate_children) { return TerminateWalk(this, terminate_children); }

void ClientNode::add_ctx(DocNodePtr ctx, std::ostream* out) {
  // A terminated node keeps its stack unchanged and only reports the refusal.
  if (terminated) {
    emit(out, "This client is terminated. Can't add ctx\n", "the refusal of a context");
    return;
  }
  ctx_stack.push_back(std::move(ctx));
}

std::string ClientNode::str() const {
  std::string s = "Client (" + relvo::str(host) + ", " + relvo::str(pid) + ", stack [";
  for (std::size_t i = 0; i < ctx_stack.size(); ++i) {
    if (i) s += ", ";
    // A null context is shown as None.
    s += ctx_stack[i] ? element_text_form(*ctx_stack[i]) : std::string("None");
  }
  return s + "])";
}

std::string ClientNode::subtree_text(int level, bool recursive) const {
  std::string text;
  // Pre-order with an explicit stack of (node, depth); children pushed in
  // reverse so they come out in attachment order.
  std::vector<std::pair<const ClientNode*, int>> todo{{this, level}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    // A negative level gives no tabs rather than a negative count.
    text.append(static_cast<std::size_t>(depth > 0 ? depth : 0), '\t');
    text += node->str();
    text += '\n';
    // Non-recursive: only this node's own line.
    if (!recursive) break;
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
      todo.emplace_back(it->get(), depth + 1);
  }
  return text;
}

DocNodePtr ClientNode::cur_ctx() const {
  // Climbs the parent links. A node with an empty stack inherits the nearest ancestor's top, and
  // null comes back only when no node up to the root holds a context.
  for (const ClientNode* n = this; n; n = n->parent)
    if (!n->ctx_stack.empty()) return n->ctx_stack.back();
  return nullptr;
}

DocNodePtr ClientNode::pop_ctx() {
  // An empty stack gives null instead of throwing.
  if (ctx_stack.empty()) return nullptr;
  DocNodePtr top = std::move(ctx_stack.back());
  ctx_stack.pop_back();
  return top;
}

// ---- ClientsTree ----------------------------------------------------------

namespace {

// A hash that agrees with Value equality for the identities clients send:
// numbers by their value as a real number (1, 1.0 and True alike), texts by
// their bytes, anything else by its kind alone.
std::size_t identity_hash(const Value& v) {
  // Numbers hash by their real value so that values of different number kinds that compare equal
  // share a bucket.
  if (v.is_number()) {
    double d = v.as_real();
    return std::hash<double>{}(d == 0.0 ? 0.0 : d);  // -0.0 equals 0.0
  }
  if (v.is_text()) return std::hash<std::string>{}(v.as_text());
  // All values of one other kind share a hash. find_client still compares with ==, so this only
  // lengthens a bucket.
  return static_cast<std::size_t>(v.kind());
}

std::size_t identity_hash(const Value& host, const Value& pid) {
  std::size_t h = identity_hash(host);
  // Mixes the pid hash into the host hash, shifted, so (a, b) and (b, a) usually land in different
  // buckets.
  return h ^ (identity_hash(pid) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace

void ClientsTree::index_subtree(ClientNode* node) {
  std::vector<ClientNode*> todo{node};
  while (!todo.empty()) {
    ClientNode* n = todo.back();
    todo.pop_back();
    // Setting tree_ makes later add_child calls below this node index their new subtrees too.
    n->tree_ = this;
    index_[identity_hash(n->host, n->pid)].push_back(n);
    for (const auto& c : n->children) todo.push_back(c.get());
  }
}

ClientsTree::ClientsTree(bool verbose_) : verbose(verbose_) {}

ClientsTree::~ClientsTree() { clear(); }

// The index is emptied first so it holds no pointers to nodes while they are being destroyed.
void ClientsTree::clear() {
  index_.clear();
  size = 0;
  // Take the nodes apart iteratively: the default destruction of a long chain
  // of owned children would recurse once per level.
  std::vector<std::unique_ptr<ClientNode>> todo;
  if (root_) todo.push_back(std::move(root_));
  while (!todo.empty()) {
    // Each node dies at the end of its iteration with its children already moved out, so
    // destruction never nests.
    std::unique_ptr<ClientNode> node = std::move(todo.back());
    todo.pop_back();
    for (auto& c : node->children) todo.push_back(std::move(c));
    node->children.clear();
  }
}

std::string ClientsTree::str() const {
  if (!root_) return "Empty ClientsTree";
  return root_->subtree_text(0, true);
}

void ClientsTree::dump() const {
  std::string text = str();
  text += '\n';
  emit(out, text, "the client tree");
}

// Sums the stack sizes of every node. A tree without a root counts 0.
std::int64_t ClientsTree::get_num_ctxs() const { return root_ ? _get_num_ctxs(root_.get()) : 0; }

std::int64_t ClientsTree::_get_num_ctxs(const ClientNode* node) const {
  std::int64_t total = 0;
  std::vector<const ClientNode*> todo{node};
  while (!todo.empty()) {
    const ClientNode* n = todo.back();
    todo.pop_back();
    // Null entries are skipped rather than dereferenced.
    if (!n) continue;
    total += static_cast<std::int64_t>(n->ctx_stack.size());
    for (const auto& c : n->children) todo.push_back(c.get());
  }
  return total;
}

ClientNode* ClientsTree::add_client(const Value& host, const Value& pid, const Value& parenthost,
                                    const Value& parentpid) {
  ClientNode* node = nullptr;
  // The first client becomes the root; its parent values are not looked at.
  if (!root_) {
    root_ = std::make_unique<ClientNode>(host, pid);
    node = root_.get();
    index_subtree(node);
  } else {
    // A known identity gives back its existing node: no new node, no size change, no dump.
    if (ClientNode* known = find_client(host, pid)) return known;
    ClientNode* parent = find_client(parenthost, parentpid);
    // An unknown parent throws before anything is added.
    if (!parent) throw UnknownParentClientError(host, pid, parenthost, parentpid);
    node = parent->add_child(std::make_unique<ClientNode>(host, pid));
  }
  ++size;
  if (verbose) dump();
  return node;
}

ClientNode* ClientsTree::find_client(const Value& host, const Value& pid) const {
  // Different identities may share a hash, so each node in the bucket is compared exactly.
  auto bucket = index_.find(identity_hash(host, pid));
  if (bucket == index_.end()) return nullptr;
  ClientNode* found = nullptr;
  for (ClientNode* n : bucket->second) {
    if (!(n->host == host && n->pid == pid)) continue;
    // Two nodes can both equal one identity only where number equality is
    // not transitive (large integers against a real): the tree order decides.
    if (found) return _find_client(root_.get(), host, pid);
    found = n;
  }
  return found;
}

ClientNode* ClientsTree::_find_client(ClientNode* cur, const Value& host, const Value& pid) const {
  // Depth first, each node before its children, children in attachment order.
  std::vector<ClientNode*> todo;
  if (cur) todo.push_back(cur);
  while (!todo.empty()) {
    ClientNode* n = todo.back();
    todo.pop_back();
    // Pre-order. Children are pushed in reverse so the first attached child is popped first.
    if (n->host == host && n->pid == pid) return n;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) todo.push_back(it->get());
  }
  return nullptr;
}

ClientNode* ClientsTree::live_client(const Value& host, const Value& pid) const {
  ClientNode* node = find_client(host, pid);
  // A terminated node counts as unknown, so none of the four public operations ever reaches one.
  if (!node || node->terminated) throw UnknownClientError(host, pid);
  return node;
}

DocNodePtr ClientsTree::get_client_ctx(const Value& host, const Value& pid) const {
  // Falls back to ancestors' stacks as cur_ctx does, so a new child sees its parent's open
  // context.
  return live_client(host, pid)->cur_ctx();
}

void ClientsTree::push_client_ctx(const Value& host, const Value& pid, DocNodePtr ctx) {
  // The tree's stream is passed on so that any refusal line goes where dumps go.
  live_client(host, pid)->add_ctx(std::move(ctx), out);
  if (verbose) dump();
}

DocNodePtr ClientsTree::pop_client_ctx(const Value& host, const Value& pid) {
  DocNodePtr top = live_client(host, pid)->pop_ctx();
  if (verbose) dump();
  return top;
}

TerminateWalk ClientsTree::terminate_client(const Value& host, const Value& pid) {
  // Always includes the descendants: the walk closes the whole subtree, deepest first.
  return live_client(host, pid)->terminate(true);
}

}  // namespace relvo
