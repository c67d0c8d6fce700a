// Command ids and texts of the Configure window's tree and list views. The
// texts join the program's string table the first time a view is made
// (EnsureViewStrings).
#pragma once

#include <string>

namespace gvmgr {

// Commands of the views besides those of the frame's resources.
enum : unsigned {
  ID_USAGE_BY_OBJECT = 32801,
  ID_USAGE_BY_USER = 32802,
};

// Menus of the views' context menus.
enum : unsigned {
  IDR_TREE_CONTEXT = 106,
  IDR_LIST_CONTEXT = 107,
};

// Texts of the views.
enum : unsigned {
  IDS_IMAGE_LIST_FAILED = 62200,   // "Failed to create image list."
  IDS_TIMER_FAILED,                // "Unable to start timer"
  IDS_INSERT_FAILED,               // "Failed to Insert item into the tree control"
  IDS_ADD_FAILED,                  // "Failed to add data to tree structure"
  IDS_TREE_DELETE_FAILED,          // "Failed to delete item from tree control\n"
  IDS_TREE_DELETE_ASK,             // "Delete object %s.  Are you sure? "
  IDS_DELETING_OBJECT,             // "Deleting object %s ..."
  IDS_OBJECT_GONE,                 // "Object does not exist.  ..."
  IDS_MODIFY_FAILED,               // "Failed to modify the object"
  IDS_SCANNING,                    // "Scanning object %s on %s..."
  IDS_NO_TREE_ITEM,                // "No tree item selected"
  IDS_NO_OBJECT,                   // "No object selected"
  IDS_CONNECTING,                  // "Connecting to %s..."
  IDS_LOAD_NOT_RUNNING,            // "Unable to retrieve data from server. Either..."
  IDS_LOAD_VERSION,                // "%sThe Gravonel server version is incorrect."
  IDS_LOAD_FAILED,                 // "%sUnable to retrieve data from server %s.\nEither..."
  IDS_ROOT_TEXT,                   // "Objects"
  IDS_COLUMNS_ROOT,                // "Computer"
  IDS_COLUMNS_COMPUTER,            // "Object"
  IDS_COLUMNS_OBJECT,              // "User,PermQuota,OverDraft,Write Through,Enforce Quota"
  IDS_ENABLED,                     // "Enabled"
  IDS_DISABLED,                    // "Disabled"
  IDS_DEFAULT_ENTRY,               // "Default"
  IDS_ROW_DATA_FAILED,             // "Failed to store data for the item in the list control"
  IDS_ASK_DELETE_OBJECTS,          // "Delete the selected objects?"
  IDS_DELETING_OBJECTS,            // "Deleting the selected objects ..."
  IDS_ASK_DELETE_USERS,            // "Delete the selected users?"
  IDS_DELETING_USERS,              // "Deleting the selected users ..."
  IDS_ASK_DELETE_USER,             // "Delete user %s?"
  IDS_DELETING_USER,               // "Deleting user %s ..."
  IDS_ASK_DELETE_OBJECT,           // "Delete object %s?"
  IDS_ENTRY_CAPTION_DEFAULT,       // "Gravonel - Properties for Default on %s"
  IDS_ENTRY_CAPTION_OWNER,         // "Gravonel - Properties for %s on %s"
  IDS_NOT_AVAILABLE,               // "%s is not available in this version."
  IDS_OBJECT_NOW_AT,               // "The quota of %s on %s is now on %s ..."
  IDS_OBJECT_NOT_THERE,            // "Object does not exist.  %s holds no quota on %s ..."
  IDS_SAVED_AT,                    // "The quota read on %s on %s was saved on %s ..."
  IDS_NOT_SAVED_NOW_AT,            // "Nothing was saved: the quota read on %s on %s is now on %s ..."
  IDS_SAVED_ELSEWHERE,             // "The quota read on %s on %s was saved where its folder is now ..."
  IDS_NOT_SAVED_GONE,              // "Nothing was saved: %s on %s holds another quota now ..."
};

// Adds the views' texts to the string table (once).
void EnsureViewStrings();

}  // namespace gvmgr
