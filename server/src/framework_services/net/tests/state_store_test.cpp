#include "framework_services/net/state_store.hpp"

#include <gtest/gtest.h>

#include "temp_tree.hpp"

namespace zov::server {
namespace {

TEST(StateStore, MoveKeepsAPresentTargetAndWritesNothingWithoutASource) {
  zov::testing::TempTree tree;
  const auto path = std::filesystem::path(tree.path("framework/state_store.json"));
  ASSERT_TRUE(state_store_write(path, {"old", Json{1}, false}));
  ASSERT_TRUE(state_store_write(path, {"new", Json{2}, false}));
  EXPECT_EQ(state_store_move_key(path, "old", "new"), Json{2});
  EXPECT_EQ(*state_store_read(path, {"old", "new"}), (Json{{"new", Json{2}}, {"old", nullptr}}));
  EXPECT_EQ(state_store_move_key(path, "gone", "other"), Json(nullptr));
  EXPECT_EQ(state_store_move_key(path, " ", "other").error().kind, StateStoreError::Kind::InvalidKey);
}

// Runs alone in its process: the poisoned mark lasts as long as the process.
TEST(StateStore, APoisonedLockRefusesChangesAndKeepsReads) {
  zov::testing::TempTree tree;
  const auto path = std::filesystem::path(tree.path("framework/state_store.json"));
  ASSERT_TRUE(state_store_write(path, {"k", Json{1}, false}));
  poison_state_store_lock_for_test();
  const StateStoreError poisoned{StateStoreError::Kind::Io, "State store lock poisoned"};
  EXPECT_EQ(state_store_write(path, {"k", Json{2}, false}).error(), poisoned);
  EXPECT_EQ(state_store_delete(path, {"k"}).error(), poisoned);
  EXPECT_EQ(state_store_move_key(path, "k", "j").error(), poisoned);
  EXPECT_EQ(*state_store_read(path, {"k"}), (Json{{"k", Json{1}}}));
}

}  // namespace
}  // namespace zov::server
