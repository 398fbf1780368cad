// The store an element keeps its fields and attributes in: names shared per
// shape, defaults and children that cost nothing until used, values in
// blocks exactly as large as they are.
#include "toplevel/field_store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "toplevel/docnode.hpp"

namespace relvo {
namespace {

class Kid : public DocNode {
 public:
  Kid() { set_tag("kid"); }
};

std::vector<std::string> keys_and_values(const FieldStore& store, FieldStore::Space space) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < store.count(space); ++i) {
    const StoreEntry e = store.entry(i, space);
    out.push_back(e.key + "=" + (e.value.is_element() ? "<" + e.value.as_element()->get_tag() + ">" : repr(e.value)));
  }
  return out;
}

TEST(FieldStoreTest, FirstAssignmentOrderPerSpace) {
  FieldStore s;
  s.declare("name", FieldStore::Field, "");
  s.set("id", FieldStore::Field, "a");
  s.set("begin", FieldStore::Attr, 0);
  s.declare("flag", FieldStore::Field, false);
  s.set("name", FieldStore::Field, "n");  // keeps its declared place
  s.set("id", FieldStore::Field, Value());  // none is a value like any other
  s.set("flag", FieldStore::Field, 0);      // 0 is not False: stored
  s.set("id", FieldStore::Attr, "attr");    // the same name in the other space is another name

  EXPECT_EQ(keys_and_values(s, FieldStore::Field),
            (std::vector<std::string>{"name='n'", "id=None", "flag=0"}));
  EXPECT_EQ(keys_and_values(s, FieldStore::Attr), (std::vector<std::string>{"begin=0", "id='attr'"}));
  EXPECT_FALSE(s.contains("begin", FieldStore::Field));
  EXPECT_EQ(s.peek("missing", FieldStore::Field), nullptr);
  EXPECT_TRUE(s.peek("flag", FieldStore::Field)->is_int());
}

TEST(FieldStoreTest, ManyNamesBeyondTheTrackedSlots) {
  // Past the slots whose presence is tracked, every name is stored as it comes;
  // defaults and plain names keep their order and values there too.
  FieldStore s;
  std::vector<std::string> want;
  for (int i = 0; i < 150; ++i) {
    const std::string name = "f" + std::to_string(i);
    if (i % 3 == 0) {
      s.declare(name, FieldStore::Field, "d");
      want.push_back(name + "='d'");
    } else {
      s.set(name, FieldStore::Field, i);
      want.push_back(name + "=" + std::to_string(i));
    }
  }
  EXPECT_EQ(keys_and_values(s, FieldStore::Field), want);
  for (int i = 0; i < 150; i += 7) s.set("f" + std::to_string(i), FieldStore::Field, -i);
  for (int i = 0; i < 150; i += 7) EXPECT_EQ(s.peek("f" + std::to_string(i), FieldStore::Field)->as_int(), -i);
  EXPECT_EQ(s.peek("f1", FieldStore::Field)->as_int(), 1);
  EXPECT_EQ(s.peek("f3", FieldStore::Field)->as_text(), "d");
}

TEST(FieldStoreTest, ChildrenMadeOnFirstUse) {
  FieldStore a, b;
  a.declare_child("kid", child_maker<Kid>());
  b.declare_child("kid", child_maker<Kid>());
  const Value* proto = a.peek("kid", FieldStore::Field);
  EXPECT_EQ(proto, b.peek("kid", FieldStore::Field));  // both read the shared default instance
  EXPECT_EQ(proto->as_element()->get_tag(), "kid");

  Value* made = a.find("kid", FieldStore::Field);
  ASSERT_NE(made, nullptr);
  EXPECT_NE(made->as_element(), proto->as_element());
  EXPECT_EQ(a.peek("kid", FieldStore::Field)->as_element(), made->as_element());  // made once
  EXPECT_EQ(b.peek("kid", FieldStore::Field), proto);  // the other element still has none of its own
}

TEST(FieldStoreTest, RetaggingKeepsNamesValuesAndOrder) {
  auto e = std::make_shared<Kid>();
  e->set_field("one", 1);
  e->attrs().set("a", "x");
  e->set_field("two", 2);
  e->set_tag("other");
  e->set_field("three", 3);
  EXPECT_EQ(e->get_tag(), "other");
  EXPECT_EQ(e->get_children(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(e->get("two").as_int(), 2);
  EXPECT_EQ(e->get_attrs()->get("a").as_text(), "x");
  EXPECT_EQ(std::make_shared<Kid>()->get_tag(), "kid");  // others of the class keep theirs
}

TEST(TreeMemoryTest, PiecesHoldBytesAndAlignment) {
  std::vector<std::pair<void*, std::size_t>> pieces;
  for (std::size_t size = 1; size <= kPooledBytes + 64; size += 5) {
    void* p = tree_allocate(size);
    std::memset(p, static_cast<int>(size & 0xff), size);
    pieces.emplace_back(p, size);
  }
  for (auto [p, size] : pieces) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], size & 0xff) << "piece of " << size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
  }
  for (auto [p, size] : pieces) tree_release(p, size);
}

}  // namespace
}  // namespace relvo
