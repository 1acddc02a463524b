/*
 * Reads a grant string by position: "11" grants both rights, "10" reading only, "01" neither.
 */
#include "component/rights.h"

namespace orlinde {

Grants ParseGrants(std::u16string_view grant) {
  Grants g;
  g.read = grant.size() >= 1 && grant[0] == u'1';
  g.maintain = g.read && grant.size() >= 2 && grant[1] == u'1';
  return g;
}

}  // namespace orlinde
