#pragma once

#include "kelvo/console/custom_list_rules.h"

#include <QIcon>
#include <QString>

// The picture of a Maint_Btn button, drawn as vectors so it stays sharp at any size and pixel ratio;
// a null icon for an index outside 0..4.
QIcon maintButtonIcon(int index);
// The name of a Maint_Btn button's action ("Add", "Remove", "Clear", "Move Up", "Move Down").
QString maintButtonName(int index);
