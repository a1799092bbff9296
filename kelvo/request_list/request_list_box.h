#pragma once

class QComboBox;

// Makes a combo box one of the console's request lists: an editable field over the list, in which
// what the operator types stays exactly as typed. Nothing completes it from the entries, nothing is
// added on Enter, and no entry is selected when editing ends (on Enter or when the focus leaves):
// only the operator's choice of an entry, or the program, selects a line.
void makeRequestListBox(QComboBox &list);
