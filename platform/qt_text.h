#pragma once

// For the parts built on Qt (the rule table, the log, the window): the engine
// side of platform/ never includes this, so platform itself needs no Qt.

#include <QString>

#include <string_view>

#include "text_encoding.h"

namespace veltrox {

// A GB18030 text of the tool's own, as Qt shows it.
inline QString ToQString(std::string_view gb18030) { return QString::fromStdString(Gb18030ToUtf8(gb18030)); }

}  // namespace veltrox
