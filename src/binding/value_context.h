// What the values of one tree share: the interned texts and the page pools.
// The root value owns it; members and elements use their root's context.
#pragma once

#include "binding/page_pool.h"
#include "binding/text_table.h"

namespace arx::binding {

class ValueContext {
 public:
  ValueContext() : texts_(&pool_) {}
  ValueContext(const ValueContext&) = delete;
  ValueContext& operator=(const ValueContext&) = delete;

  PagePool& pool() { return pool_; }
  TextTable& texts() { return texts_; }
  const TextTable& texts() const { return texts_; }

 private:
  PagePool pool_;  // declared first: the text table frees into it
  TextTable texts_;
};

}  // namespace arx::binding
