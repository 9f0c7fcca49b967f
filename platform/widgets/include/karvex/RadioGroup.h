// TRadioGroup: a titled frame with a set of mutually exclusive choices laid out in columns. The
// program reads and sets the choice as an index; OnClick runs whenever the choice changes to
// another item, by a click or from code.
#pragma once

#include <karvex/Events.h>

#include <QGroupBox>
#include <QList>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

class QButtonGroup;
class QRadioButton;

class TRadioGroup : public QGroupBox
{
    Q_OBJECT
    Q_PROPERTY(QString Caption READ Caption WRITE setCaption)
    Q_PROPERTY(QStringList Items READ Items WRITE setItems)
    Q_PROPERTY(int Columns READ Columns WRITE setColumns)
    Q_PROPERTY(int ItemIndex READ ItemIndex WRITE setItemIndex)

public:
    // Place it with setGeometry and set its font with windowFont(); it starts with no items, one
    // column and nothing chosen.
    explicit TRadioGroup(QWidget *owner);

    // The title, shown exactly as given (blanks and ampersands included).
    QString Caption() const { return m_caption; }
    void setCaption(const QString &caption);

    // New items replace the old ones; the choice stays when its index still exists, else
    // nothing is chosen. Neither runs OnClick.
    QStringList Items() const { return m_items; }
    void setItems(const QStringList &items);

    // At least 1; smaller values count as 1.
    int Columns() const { return m_columns; }
    void setColumns(int columns);

    // -1 when nothing is chosen. Setting another item runs OnClick; the chosen item or -1 does
    // not (-1 clears the choice); an index outside -1 .. count-1 is ignored.
    int ItemIndex() const { return m_itemIndex; }
    void setItemIndex(int index);

    // The button that shows item `index`, or nullptr.
    QRadioButton *Button(int index) const;

    // Where item `index` of `count` sits in a group of `size` whose caption line is
    // `captionHeight` high: columns are filled top to bottom, one after the other.
    static QRect itemRect(int index, int count, int columns, QSize size, int captionHeight);

    TNotifyEvent OnClick;

protected:
    // An etched frame with the caption set into its top line, the same in every style.
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void rebuildButtons();
    void arrangeButtons();
    void showChecked();

    QString m_caption;
    QStringList m_items;
    int m_columns = 1;
    int m_itemIndex = -1;
    // Set while the buttons are made to show m_itemIndex, so that doing so chooses nothing.
    bool m_showingChoice = false;
    QButtonGroup *m_group;
    QList<QRadioButton *> m_buttons;
};
