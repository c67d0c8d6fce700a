// QuotaDriverIo: placeholder until the filter requests are in.
#pragma once

namespace gv {
class QuotaDriverIo {};
}  // namespace gv
