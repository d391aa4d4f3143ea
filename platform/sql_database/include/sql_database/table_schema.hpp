#pragma once

// A table or view described as a structure, from the database's catalog: its columns (with the
// type as the database states it), its primary key, the foreign keys it declares and the comments
// the database keeps. For hosts and components that need the schema itself rather than the
// CREATE text written for people and models.

#include <string>
#include <vector>

#include "sql_database/export.hpp"

namespace sql_database {

struct SQL_DATABASE_EXPORT SchemaColumn {
  std::string name;
  // As the catalog states it: SQLite the declared type ("NVARCHAR(120)", "" when none),
  // PostgreSQL format_type() ("character varying(40)"), MySQL COLUMN_TYPE ("decimal(10,2)").
  std::string type;
  bool not_null = false;
  bool primary_key = false;  // part of the primary key
  std::string comment;       // "" where the database keeps none (SQLite never does)
  bool operator==(const SchemaColumn&) const = default;
};

struct SQL_DATABASE_EXPORT ForeignKeyRef {
  std::vector<std::string> columns;  // referencing columns, in key order
  std::string referenced_table;
  // Referenced columns in key order; empty when the declaration names none (SQLite: the
  // referenced table's primary key).
  std::vector<std::string> referenced_columns;
  bool operator==(const ForeignKeyRef&) const = default;
};

struct SQL_DATABASE_EXPORT TableSchema {
  std::string name;
  bool is_view = false;
  std::vector<SchemaColumn> columns;  // in declaration order
  std::vector<ForeignKeyRef> foreign_keys;
  std::string comment;
  bool operator==(const TableSchema&) const = default;
};

}  // namespace sql_database
