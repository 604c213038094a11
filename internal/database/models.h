#pragma once
// The rows of the tables in schema/.

#include <string>

#include "sql/value.h"

namespace database {

struct User {
  std::string ID;  // a UUID in its text form
  sql::Time CreatedAt;
  sql::Time UpdatedAt;
  std::string Email;
};

}  // namespace database
