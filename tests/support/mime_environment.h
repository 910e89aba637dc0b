// Tests only: the MIME library set up once for a whole test program (once
// shut down, it cannot be set up again in the same process). Include it in
// one file of each test program that converts articles.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "charset/article.h"

namespace testrun {

class MimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { mime_ = std::make_unique<charset::MimeLibrary>(); }
  void TearDown() override { mime_.reset(); }

 private:
  std::unique_ptr<charset::MimeLibrary> mime_;
};

[[maybe_unused]] inline ::testing::Environment* const kMimeEnvironment =
    ::testing::AddGlobalTestEnvironment(new MimeEnvironment);

}  // namespace testrun
