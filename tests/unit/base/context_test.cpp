// Run contexts: a cancel reaches the context it made and every one derived from it, never above.
#include "base/context.hpp"

#include <gtest/gtest.h>

namespace heartbeat {
namespace {

TEST(ContextTest, CancelReachesDescendantsOnly) {
  const Context root = Context::background();
  auto [child, cancelChild] = Context::withCancel(root);
  auto [grandchild, cancelGrandchild] = Context::withCancel(child);
  auto [sibling, cancelSibling] = Context::withCancel(root);
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(child.cancelled());
  EXPECT_FALSE(grandchild.cancelled());

  cancelGrandchild();
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_FALSE(child.cancelled());

  cancelChild();
  EXPECT_TRUE(child.cancelled());
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(sibling.cancelled());

  // A context derived after its parent was cancelled starts cancelled.
  EXPECT_TRUE(Context::withCancel(grandchild).first.cancelled());
}

TEST(ContextTest, CancelOfAParentReachesADescendantNotItselfCancelled) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  const Context grandchild = Context::withCancel(child).first;
  cancelParent();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
}

}  // namespace
}  // namespace heartbeat
