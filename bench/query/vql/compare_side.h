// One engine under comparison: main's (the "before" side, built from a copy
// of its sources with its names renamed) or this tree's ("after"). Both
// sides do the same work on the same inputs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kit/json/value.h"

namespace vqlbench {

class Side {
 public:
  virtual ~Side() = default;
  // Parses `text`; false when it does not parse.
  virtual bool Parse(const std::string& text) = 0;
  // Runs `text` to its end over the stand-in plugin ("stand_in"), writing
  // each row as JSON; returns the bytes written.
  virtual size_t Evaluate(const std::string& text) = 0;
  // Parses `text` and keeps its WHERE clause for FilterAndJSON.
  virtual bool PrepareFilter(const std::string& text) = 0;
  // The WHERE clause on each row, and the JSON of each row it keeps.
  virtual size_t FilterAndJSON(const std::vector<json::Value>& rows) = 0;
  // Parses `text` and evaluates its first column against one row.
  virtual bool ParseAndEvalOneRow(const std::string& text, const json::Value& row) = 0;

  // Runs `text` to its end with the engine's own limits: its rows, and the
  // error of its last row when that row is a failure ("" when none).
  struct Outcome {
    size_t rows = 0;
    std::string error;
  };
  virtual Outcome Run(const std::string& text) = 0;
  // Starts `text`, waits for its first row, cancels its context and
  // returns the seconds from the cancel to the end of its rows.
  virtual double SecondsToEndAfterCancel(const std::string& text) = 0;
};

std::unique_ptr<Side> MakeBefore();
std::unique_ptr<Side> MakeAfter();

}  // namespace vqlbench
