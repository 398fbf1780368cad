// The index answers every lookup as the walk from the front answers it.
#include "toplevel/id_index.hpp"

#include <gtest/gtest.h>

#include "testscript/stanza.hpp"
#include "testscript/stride.hpp"
#include "testscript/testscript.hpp"
#include "toplevel/docnode.hpp"

namespace relvo {
namespace {

class Item : public DocNode {
 public:
  explicit Item(Value id) { set_field("id", std::move(id)); }
};
class Other : public DocNode {
 public:
  explicit Other(Value id) { set_field("id", std::move(id)); }
};

const Value* item_id(const DocNode& e) { return dynamic_cast<const Item*>(&e) ? e.peek_field("id") : nullptr; }

// Every asked id gives what the walk gives, over a list long enough to be indexed.
void expect_as_walk(IdIndex& index, const List& list, const List& asked) {
  for (const Value& id : asked) {
    SCOPED_TRACE(repr(id));
    EXPECT_EQ(index.find(list, id, item_id), walk_for_id(list, id, item_id));
  }
}

TEST(IdIndex, FindsTheFirstMatchOfTheWalk) {
  List list;
  for (int i = 0; i < 40; ++i) list.push_back(std::make_shared<Item>("id" + std::to_string(i % 25)));
  list.push_back(std::make_shared<Item>(7));                  // a number never equals a text
  list.push_back(std::make_shared<Item>("7"));
  list.insert(list.begin(), Value(std::make_shared<Other>("id3")));  // another kind: skipped
  list.insert(list.begin() + 1, Value("id4"));                 // a plain item: skipped
  IdIndex index;
  expect_as_walk(index, list, {"id0", "id3", "id4", "id24", "id25", "7", 7, 7.0, true, Value(), ""});
  // The first of two equal ids is the match.
  EXPECT_EQ(index.find(list, "id3", item_id), list[5].as_element());
}

TEST(IdIndex, FollowsAppendsReplacementsAndChangedIds) {
  List list;
  for (int i = 0; i < 20; ++i) list.push_back(std::make_shared<Item>("a" + std::to_string(i)));
  IdIndex index;
  EXPECT_EQ(index.find(list, "late", item_id), nullptr);
  list.push_back(std::make_shared<Item>("late"));  // appended after a lookup
  expect_as_walk(index, list, {"late", "a0", "a19"});

  // The list taken apart in place: an earlier item now carries an id asked before.
  list[3] = Value(std::make_shared<Item>("late"));
  list.erase(list.begin() + 10);
  List replaced = list;  // other storage
  expect_as_walk(index, replaced, {"late", "a3", "a10", "a11"});

  // An indexed item whose id changes, noted as the steps note it.
  std::static_pointer_cast<Item>(replaced[0].as_element())->set_field("id", "renamed");
  IdIndex::note_id_change();
  expect_as_walk(index, replaced, {"renamed", "a0", "late"});
}

// The containers, at a size where their lists are indexed: a repeated id
// finds the first element, a step that takes another id is found by it.
TEST(IdIndex, ContainersFindTheirFirstElements) {
  TestScript script;
  for (int i = 0; i < 30; ++i) script.add_testcase(Mapping{{"tcid", "tc" + std::to_string(i % 20)}});
  EXPECT_EQ(script.get_testcase("tc5"), script.testcases()[5].as_element());
  EXPECT_EQ(script.get_testcase("tc25"), nullptr);

  Stanza section("test");
  for (int i = 0; i < 30; ++i)
    section.add_stride(Mapping{{"id", "s" + std::to_string(i)}, {"name", "step"}});
  EXPECT_EQ(section.get_stride("s17"), section.strides()[17].as_element());
  section.get_stride("s3")->set_args(Mapping{{"id", "s17"}});
  EXPECT_EQ(section.get_stride("s17"), section.strides()[3].as_element());
  EXPECT_EQ(section.get_stride("s3"), nullptr);
}

}  // namespace
}  // namespace relvo
