// What the formula calls share with compute-with-form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formula_eval.h"
#include "formula_program.h"

namespace notes_internal {
namespace formula {

// The 1-based line and column of a byte offset (lines end with LF).
void PlaceOfOffset(const char *text, size_t offset, WORD *line, WORD *column);

// The compiled block of a formula (nsf_formula.h): a header, the name and
// the text, which is not checked here; at most 255 bytes of name and 65535
// of text.
std::vector<unsigned char> MakeBlock(const char *name, size_t nameLength, const char *text,
                                     size_t textLength);
// The parts of a whole block (header, lengths and checksum right, and size
// bytes long; SIZE_MAX when the header alone tells the size); false for
// anything else. The parts point into bytes.
struct BlockParts {
    const char *name = nullptr;
    size_t nameLength = 0;
    const char *text = nullptr;
    size_t textLength = 0;
};
bool ReadBlock(const unsigned char *bytes, size_t size, BlockParts *out);

// Parses a formula's text, or takes it from the cache of parsed programs.
STATUS CompileText(const char *text, size_t length, std::shared_ptr<const Program> *out,
                   CompileError *error);

// An item to store, encoded.
struct EncodedItem {
    std::string name;
    WORD type = 0;
    std::string bytes;
};

// The items that an evaluation's FIELD statements set, encoded (so that a
// value that does not fit fails before anything changes).
STATUS FieldsToItems(const Outcome &outcome, std::vector<EncodedItem> *out);

}  // namespace formula
}  // namespace notes_internal
