#include "kelvo/request_list/request_list_box.h"

#include <QComboBox>
#include <QLineEdit>

void makeRequestListBox(QComboBox &list)
{
    list.setEditable(true);
    list.setInsertPolicy(QComboBox::NoInsert);
    // The completer that an editable combo box gets would fill in the rest of a matching entry as
    // the operator types, and select that entry when the field is left.
    list.setCompleter(nullptr);
    QObject::disconnect(list.lineEdit(), &QLineEdit::editingFinished, &list, nullptr);
}
