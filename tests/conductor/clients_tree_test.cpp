// The client tree: registration, look-ups, current contexts, text forms and
// the terminate walk.
#include <gtest/gtest.h>

#include <sstream>

#include "conductor/clients_tree.hpp"
#include "exceptions/fault_catalog.hpp"
#include "toplevel/docnode.hpp"

namespace relvo {
namespace {

// A context with a fixed text form.
class Ctx : public DocNode {
 public:
  explicit Ctx(std::string name) : name_(std::move(name)) {}
  std::string text_form() const override { return name_; }

 private:
  std::string name_;
};

DocNodePtr ctx(const std::string& name) { return std::make_shared<Ctx>(name); }

class ClientsTreeTest : public ::testing::Test {
 protected:
  ClientsTreeTest() { tree.out = &out; }
  std::ostringstream out;
  ClientsTree tree;
};

TEST_F(ClientsTreeTest, EmptyTree) {
  EXPECT_TRUE(tree.is_empty());
  EXPECT_EQ(tree.str(), "Empty ClientsTree");
  EXPECT_EQ(tree.get_num_ctxs(), 0);
  EXPECT_EQ(tree.find_client("h", "1"), nullptr);
  EXPECT_THROW(tree.get_client_ctx("h", "1"), UnknownClientError);
  EXPECT_THROW(tree.push_client_ctx("h", "1", ctx("a")), UnknownClientError);
  EXPECT_THROW(tree.pop_client_ctx("h", "1"), UnknownClientError);
  EXPECT_THROW(tree.terminate_client("h", "1"), UnknownClientError);
  EXPECT_EQ(out.str(), "");
}

TEST_F(ClientsTreeTest, RegistrationTable) {
  // The root ignores its parent values, even when they name no client.
  ClientNode* root = tree.add_client("host", "10", "nowhere", "0");
  EXPECT_EQ(tree.root(), root);
  EXPECT_EQ(tree.size, 1);
  EXPECT_FALSE(tree.is_empty());

  ClientNode* child = tree.add_client("host", "11", "host", "10");
  EXPECT_EQ(child->parent, root);
  ASSERT_EQ(root->children.size(), 1u);

  // A known pair returns its node whatever its parent values; nothing changes.
  EXPECT_EQ(tree.add_client("host", "11", "nowhere", "99"), child);
  EXPECT_EQ(tree.size, 2);

  // An unknown parent: 106, parent pair first; the tree is unchanged.
  try {
    tree.add_client("host", "12", "other", "7");
    FAIL() << "UnknownParentClientError expected";
  } catch (const UnknownParentClientError& e) {
    EXPECT_EQ(e.faultCode, 106);
    EXPECT_EQ(e.message,
              "Client (host: other, pid: 7) parent of Client (host: host, pid: 12) not registered with the "
              "server (or has been terminated).");
  }
  EXPECT_EQ(tree.size, 2);

  // A pid sent as text is another client than the same digits as a number.
  tree.add_client("host", Value(123), "host", "10");
  EXPECT_NE(tree.find_client("host", Value(123)), nullptr);
  EXPECT_EQ(tree.find_client("host", "123"), nullptr);
  try {
    tree.get_client_ctx("host", "123");
    FAIL() << "UnknownClientError expected";
  } catch (const UnknownClientError& e) {
    EXPECT_EQ(e.faultCode, 108);
    EXPECT_EQ(e.message, "Client (host: host, pid: 123) not registered with the server (or has been terminated).");
  }
  EXPECT_EQ(out.str(), "");  // not verbose
}

TEST_F(ClientsTreeTest, ContextFromNearestAncestor) {
  tree.add_client("h", "1", "", "");
  tree.add_client("h", "2", "h", "1");
  tree.add_client("h", "3", "h", "2");
  EXPECT_EQ(tree.get_client_ctx("h", "3"), nullptr);
  DocNodePtr tc = ctx("Testcase(id=tc1)");
  tree.push_client_ctx("h", "1", tc);
  EXPECT_EQ(tree.get_client_ctx("h", "3"), tc);
  DocNodePtr sec = ctx("Stanza(tag='section', name='s')");
  tree.push_client_ctx("h", "2", sec);
  EXPECT_EQ(tree.get_client_ctx("h", "3"), sec);
  EXPECT_EQ(tree.get_num_ctxs(), 2);
  // A pop touches only the caller's own stack.
  EXPECT_EQ(tree.pop_client_ctx("h", "3"), nullptr);
  EXPECT_EQ(tree.pop_client_ctx("h", "2"), sec);
  EXPECT_EQ(tree.get_client_ctx("h", "3"), tc);
}

TEST_F(ClientsTreeTest, TextFormsAndVerboseDumps) {
  tree.verbose = true;
  tree.add_client("h", Value(1), "", "");
  EXPECT_EQ(out.str(), "Client (h, 1, stack [])\n\n");
  out.str("");
  tree.add_client("h", "2", "h", Value(1));
  tree.push_client_ctx("h", Value(1), ctx("TestSuite"));
  out.str("");
  tree.push_client_ctx("h", Value(1), ctx("BatchRun"));
  const std::string text = "Client (h, 1, stack [TestSuite, BatchRun])\n\tClient (h, 2, stack [])\n";
  EXPECT_EQ(tree.str(), text);
  EXPECT_EQ(out.str(), text + "\n");
  // A pop on an empty stack still dumps; registering a known client does not.
  out.str("");
  EXPECT_EQ(tree.pop_client_ctx("h", "2"), nullptr);
  EXPECT_EQ(out.str(), text + "\n");
  out.str("");
  tree.add_client("h", "2", "x", "y");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(tree.root()->subtree_text(1, false), "\tClient (h, 1, stack [TestSuite, BatchRun])\n");
}

// P with children Q (with child R) and S, each holding two contexts.
void build_pqrs(ClientsTree& tree) {
  tree.add_client("h", "P", "", "");
  tree.add_client("h", "Q", "h", "P");
  tree.add_client("h", "R", "h", "Q");
  tree.add_client("h", "S", "h", "P");
  for (const char* c : {"P", "Q", "R", "S"}) {
    tree.push_client_ctx("h", c, ctx(std::string(c) + "-bottom"));
    tree.push_client_ctx("h", c, ctx(std::string(c) + "-top"));
  }
}

class WalkTest : public ClientsTreeTest {
 protected:
  void SetUp() override { build_pqrs(tree); }
  const std::vector<std::string> order{"R-top", "R-bottom", "Q-top", "Q-bottom",
                                       "S-top", "S-bottom", "P-top", "P-bottom"};
};

TEST_F(WalkTest, PostOrderWhetherTheConsumerPopsOrNot) {
  for (bool consumer_pops : {true, false}) {
    SCOPED_TRACE(consumer_pops);
    ClientsTree fresh;
    build_pqrs(fresh);
    std::vector<std::string> seen;
    TerminateWalk walk = fresh.terminate_client("h", "P");
    while (auto pair = walk.next()) {
      seen.push_back(element_text_form(*pair->second));
      EXPECT_FALSE(pair->first->terminated);
      EXPECT_EQ(pair->first->ctx_stack.back(), pair->second);  // handed out while still the top
      if (consumer_pops) {
        EXPECT_EQ(fresh.pop_client_ctx("h", pair->first->pid), pair->second);
      }
    }
    EXPECT_EQ(seen, order);
    EXPECT_EQ(fresh.get_num_ctxs(), 0);
    for (const char* c : {"P", "Q", "R", "S"}) EXPECT_TRUE(fresh.find_client("h", c)->terminated) << c;
  }
}

TEST_F(WalkTest, LazyAndLiveUntilEachNodeIsDone) {
  TerminateWalk unused = tree.terminate_client("h", "P");
  EXPECT_EQ(tree.get_num_ctxs(), 8);  // nothing happens before the first next()
  EXPECT_FALSE(tree.find_client("h", "P")->terminated);

  TerminateWalk walk = tree.terminate_client("h", "P");
  walk.next();  // R-top
  walk.next();  // R-bottom
  auto q_top = walk.next();
  ASSERT_TRUE(q_top);
  EXPECT_EQ(element_text_form(*q_top->second), "Q-top");
  EXPECT_THROW(tree.get_client_ctx("h", "R"), UnknownClientError);
  EXPECT_EQ(tree.get_client_ctx("h", "Q"), q_top->second);

  while (walk.next()) {
  }
  // A terminated node stays: registering it returns it unchanged, and a new
  // client under it is live with the context of the nearest ancestor (none).
  ClientNode* p = tree.find_client("h", "P");
  EXPECT_EQ(tree.add_client("h", "P", "", ""), p);
  EXPECT_TRUE(p->terminated);
  tree.add_client("h", "N", "h", "P");
  EXPECT_EQ(tree.get_client_ctx("h", "N"), nullptr);
  EXPECT_EQ(tree.size, 5);
  EXPECT_NE(tree.str().find("\tClient (h, N, stack [])\n"), std::string::npos);

  // A terminated node refuses new contexts with a line on the output.
  p->add_ctx(ctx("late"), &out);
  EXPECT_TRUE(p->ctx_stack.empty());
  EXPECT_EQ(out.str(), "This client is terminated. Can't add ctx\n");
  EXPECT_THROW(tree.push_client_ctx("h", "P", ctx("late")), UnknownClientError);
}

TEST_F(WalkTest, WithoutChildrenOnlyTheNodeItself) {
  ClientNode* q = tree.find_client("h", "Q");
  TerminateWalk walk = q->terminate(false);
  std::vector<std::string> seen;
  while (auto pair = walk.next()) seen.push_back(element_text_form(*pair->second));
  EXPECT_EQ(seen, (std::vector<std::string>{"Q-top", "Q-bottom"}));
  EXPECT_TRUE(q->terminated);
  EXPECT_FALSE(tree.find_client("h", "R")->terminated);
  EXPECT_EQ(tree.get_num_ctxs(), 6);
}

TEST_F(ClientsTreeTest, ClearDropsEveryNodeAndTheContextsOfTheirStacks) {
  tree.add_client("h", "1", "", "");
  tree.add_client("h", "2", "h", "1");
  DocNodePtr a = ctx("a");
  std::weak_ptr<DocNode> held = a;
  tree.push_client_ctx("h", "2", std::move(a));
  tree.clear();
  EXPECT_TRUE(held.expired());
  EXPECT_TRUE(tree.is_empty());
  EXPECT_EQ(tree.str(), "Empty ClientsTree");
  EXPECT_EQ(tree.find_client("h", "2"), nullptr);  // the index holds no node either
  // The tree takes clients again: the first becomes the root.
  ClientNode* again = tree.add_client("h", "2", "h", "1");
  EXPECT_EQ(again, tree.root());
}

TEST(ClientsTreeIndex, FindsEveryClientAsTheTreeWalkWould) {
  ClientsTree tree;
  ClientNode* root = tree.add_client("h", Value(1), "", "");
  // Identities compare as values: numbers by value, a text never as a number.
  EXPECT_EQ(tree.find_client("h", Value(1.0)), root);
  EXPECT_EQ(tree.find_client("h", Value(true)), root);
  EXPECT_EQ(tree.find_client("h", "1"), nullptr);
  EXPECT_EQ(tree.find_client("H", Value(1)), nullptr);

  const int n = 20000;
  for (int i = 2; i <= n; ++i) tree.add_client("h", Value(i), "h", Value(i / 2));
  for (int i = 1; i <= n; ++i) {
    ClientNode* node = tree.find_client("h", Value(i));
    ASSERT_NE(node, nullptr) << i;
    ASSERT_EQ(node->pid, Value(i));
    if (i % 1000 == 0) {  // a walk costs the tree's size
      ASSERT_EQ(node, tree._find_client(root, "h", Value(i)));
    }
  }
  EXPECT_EQ(tree.add_client("h", Value(n), "nobody", "0"), tree.find_client("h", Value(n)));

  // Nodes linked below a node of the tree join the index, whole subtrees too.
  ClientNode* linked = root->add_child(std::make_unique<ClientNode>("x", "y"));
  EXPECT_EQ(tree.find_client("x", "y"), linked);
  auto apart = std::make_unique<ClientNode>("s", "1");
  ClientNode* below = apart->add_child(std::make_unique<ClientNode>("s", "2"));
  tree.find_client("h", Value(7))->add_child(std::move(apart));
  EXPECT_EQ(tree.find_client("s", "2"), below);
  EXPECT_EQ(tree.get_client_ctx("s", "2"), nullptr);

  // Two integers that one real number equals: the first in tree order wins,
  // as in a walk of the tree.
  const long long big = 1LL << 53;
  ClientNode* first = tree.add_client("b", Value(big + 1), "h", Value(1));
  ClientNode* second = tree.add_client("b", Value(big), "h", Value(1));
  EXPECT_NE(first, second);
  EXPECT_EQ(tree.find_client("b", Value(static_cast<double>(big))), first);
  EXPECT_EQ(tree.find_client("b", Value(big)), second);
}

TEST(ClientsTreeDepth, AVeryDeepChainIsWalkedWithoutRecursion) {
  // Far deeper than any call stack could recurse. The chain is linked
  // directly: registering it client by client would only take longer.
  const int depth = 300000;
  ClientsTree tree;
  ClientNode* last = tree.add_client("h", Value(0), "", "");
  for (int i = 1; i < depth; ++i) last = last->add_child(std::make_unique<ClientNode>("h", Value(i)));
  EXPECT_EQ(tree.add_client("h", Value(depth), "h", Value(depth - 1))->parent, last);
  tree.push_client_ctx("h", Value(0), ctx("root-ctx"));
  EXPECT_EQ(tree.get_client_ctx("h", Value(depth)), tree.root()->ctx_stack.back());
  EXPECT_EQ(tree.get_num_ctxs(), 1);
  TerminateWalk walk = tree.terminate_client("h", Value(0));
  int pairs = 0;
  while (walk.next()) ++pairs;
  EXPECT_EQ(pairs, 1);
  EXPECT_TRUE(tree.find_client("h", Value(depth))->terminated);
}

}  // namespace
}  // namespace relvo
