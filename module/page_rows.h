// The rows a module's code page units are built from (page_rows::decode,
// page_rows::encode): code page 935's (module/cp935_rows.h), or, in the
// modules of another page, the rows header the build names
// (CP935_PAGE_ROWS, e.g. "cp937_rows.h", of namespace CP935_PAGE_NAMESPACE;
// cp935_add_module PAGE). The units' names stay those of code page 935's
// module, whose exports they are; in another page's module they hold that
// page's rows and only the six entry points are exported.
#pragma once

#ifdef CP935_PAGE_ROWS
#include CP935_PAGE_ROWS
namespace page_rows = CP935_PAGE_NAMESPACE;
#else
#include "cp935_rows.h"
namespace page_rows = cp935_rows;
#endif
