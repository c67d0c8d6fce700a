// The menu stand-in: items kept in order in a vector.
#include "shell/ShellExt.h"

// Inserts an item before a given position or before the item with a given id; a position past the
// end appends, while an unknown id is refused.
BOOL InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCSTR text) {
  if (menu == nullptr) return FALSE;
  bool separator = (flags & MF_SEPARATOR) != 0;
  if (!separator && text == nullptr) return FALSE;
  auto& items = menu->items;
  size_t at = items.size();
  if (flags & MF_BYPOSITION) {
    if (position < items.size()) at = position;
  } else {
    // One past the append position marks "not found": with 4 items it is 5, which no match (0 to
    // 3) can give.
    at = items.size() + 1;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].id == position) {
        at = i;
        break;
      }
    }
    if (at > items.size()) return FALSE;
  }
  ShellMenuItem item;
  item.id = static_cast<UINT>(id);
  item.flags = flags & ~MF_BYPOSITION;
  if (!separator) item.text = text;
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
  return TRUE;
}

int GetMenuItemCount(HMENU menu) { return menu == nullptr ? -1 : static_cast<int>(menu->items.size()); }
