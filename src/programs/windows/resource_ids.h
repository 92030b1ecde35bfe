/* Resource numbers shared by the program's resource script and its code.
   Plain C preprocessor only: the resource compiler reads this file too. */
#ifndef ORBELUNE_RESOURCE_IDS_H
#define ORBELUNE_RESOURCE_IDS_H

#define ORBELUNE_ICON_ID 1

#endif
