/*
 * Checks that errors keep their identity through copying, wrapping and joining, that details are
 * found down the chain, and that a result holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct KindDetail : ErrorDetail {
  explicit KindDetail(std::string k) : kind(std::move(k)) {}
  std::string kind;
};

TEST(Error, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
  // Wrapping nothing yields nothing, so a caller can wrap a returned error without testing it
  // first.
  EXPECT_FALSE(Error::Wrap("x: %w", e));
  EXPECT_FALSE(Error::Join({Error(), Error()}));
}

TEST(Error, IdentityNotText) {
  const Error a = Error::New("ajuda encerrada");
  const Error b = Error::New("ajuda encerrada");
  EXPECT_EQ(a.Text(), b.Text());
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a.Is(b));
  EXPECT_TRUE(a.Is(a));
  // A copy shares the node, so it counts as the same error.
  const Error copy = a;
  EXPECT_TRUE(copy.Is(a));
}

TEST(Error, WrapKeepsChain) {
  const Error inner = Error::New("ajuda encerrada");
  const Error outer = Error::Wrap("%w: o Zunto mandou encerrar", inner);
  EXPECT_EQ(outer.Text(), "ajuda encerrada: o Zunto mandou encerrar");
  EXPECT_TRUE(outer.Is(inner));
  // The chain runs from wrapper to cause only, never back.
  EXPECT_FALSE(inner.Is(outer));
  const Error twice = Error::Wrap("contexto: %w", outer);
  EXPECT_EQ(twice.Text(), "contexto: ajuda encerrada: o Zunto mandou encerrar");
  EXPECT_TRUE(twice.Is(inner));
  EXPECT_TRUE(twice.Is(outer));
  // Same text as the innermost error but a new node, so nothing in the chain matches.
  EXPECT_FALSE(twice.Is(Error::New("ajuda encerrada")));
}

TEST(Error, AsFindsDetailAnywhere) {
  const Error typed = Error::WithDetail("kind: b", std::make_shared<KindDetail>("b"));
  // The detail sits two levels below the join, in its second branch: the walk passes the plain
  // first member, then the wrapper, before it gets there.
  const Error joined = Error::Join({Error::New("first"), Error::Wrap("w: %w", typed)});
  EXPECT_EQ(joined.Text(), "first\nw: kind: b");
  const KindDetail* d = joined.As<KindDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->kind, "b");
  EXPECT_EQ(Error::New("plain").As<KindDetail>(), nullptr);
  EXPECT_TRUE(joined.Is(typed));
}

TEST(Result, ValueOrError) {
  Result<int> v = 7;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  const Error e = Error::New("falhou");
  Result<int> r = e;
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(e));
}

}  // namespace
}  // namespace base
