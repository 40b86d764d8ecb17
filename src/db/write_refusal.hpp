// Refusing every further write into one open database file of this process.
#pragma once
#include <memory>
#include <string>

namespace talvenora::db {

class WriteQueue;

// From now on every writer of the queue's file that asks for its turn, or
// reaches the front of the line, is refused with DbError `why`; a writer
// holding the turn finishes. For a file that is about to be replaced: what
// would be written into it from now on would be lost without trace. Lasts as
// long as the queue (the process, while the file is open).
void refuse_writers(const std::shared_ptr<WriteQueue>& queue, std::string why);

}  // namespace talvenora::db
