#include <Misc/TypeName.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{

struct Shape
{
    virtual ~Shape() = default;
};
struct Circle : Shape
{
};
struct Plain
{
};
struct PlainChild : Plain
{
};

TEST(TypeName, TypesNameThemselvesAndValuesTheirDynamicType)
{
    // A type given as itself.
    EXPECT_EQ(misc::typeName(typeid(Circle)), "(anonymous namespace)::Circle");
    EXPECT_EQ(misc::typeName(typeid(int)), "int");
    // A polymorphic value seen through its base names its most derived class.
    std::unique_ptr<Shape> shape = std::make_unique<Circle>();
    EXPECT_EQ(misc::typeName(*shape), "(anonymous namespace)::Circle");
    // Without virtual functions there is only the static type to name.
    const PlainChild child;
    const Plain& plain = child;
    EXPECT_EQ(misc::typeName(plain), "(anonymous namespace)::Plain");
}

} // namespace
