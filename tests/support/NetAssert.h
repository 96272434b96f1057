#ifndef TESTS_SUPPORT_NETASSERT_H
#define TESTS_SUPPORT_NETASSERT_H

// The one assertion for "raises this class with this text", used by every layer's tests.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <typeinfo>

// Expects `statement` to raise `klass` (or a subclass) whose message is exactly `message`.
#define EXPECT_NET_RAISES(statement, klass, message)                                       \
  do {                                                                                     \
    try {                                                                                  \
      statement;                                                                           \
      ADD_FAILURE() << "no exception from: " #statement;                                   \
    } catch (const klass& net_raises_e_) {                                                 \
      EXPECT_EQ(std::string(net_raises_e_.what()), std::string(message));                  \
    } catch (const std::exception& net_raises_e_) {                                        \
      ADD_FAILURE() << "expected " #klass ", got " << typeid(net_raises_e_).name() << ": " \
                    << net_raises_e_.what();                                               \
    }                                                                                      \
  } while (0)

#endif  // TESTS_SUPPORT_NETASSERT_H
