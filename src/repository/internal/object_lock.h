// Retention dates of an immutable repository in object storage. Internal to the package.
#pragma once

#include "common/text.h"
#include "repository/descriptor.h"

namespace holdrim::repository::internal {

// What objects that many backups share (packs, index files, the descriptor, the data key) get on top of the
// date a backup needs: a fourth of the retention period, at most seven days. So the daily backups of a week
// do not each extend the retention of every pack they refer to again, at the price of giving the space of
// a pack back up to that much later than its last backup's date. Manifests get their backup's date
// exactly, so that forget can remove them on that date.
Duration retentionSlack(Duration period);
// `date` plus the slack, no later than the last second of year 9999.
TimePoint sharedRetention(TimePoint date, const Descriptor& descriptor);
// The date that protected objects written at `now` get: a backup completed then needs them until now plus
// the retention period.
TimePoint RetentionForNewObjects(const Descriptor& descriptor, TimePoint now);

}  // namespace holdrim::repository::internal
