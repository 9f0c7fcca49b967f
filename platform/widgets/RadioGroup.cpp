#include <karvex/RadioGroup.h>

#include <QButtonGroup>
#include <QEvent>
#include <QPainter>
#include <QRadioButton>

namespace {

// Columns start this far in from the left edge and leave this much of the width unused, so the
// last one stays inside the frame.
constexpr int kColumnLeft = 8;
constexpr int kWidthReserve = 10;
// Where the caption starts in the frame's top line.
constexpr int kCaptionLeft = 8;
constexpr QRgb kEtchDark = qRgb(160, 160, 160);
constexpr QRgb kEtchLight = qRgb(255, 255, 255);

// The whole cell of an item takes its clicks, not just the circle and the text.
class CellRadioButton : public QRadioButton
{
public:
    using QRadioButton::QRadioButton;

protected:
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

} // namespace

TRadioGroup::TRadioGroup(QWidget *owner) : QGroupBox(owner), m_group(new QButtonGroup(this))
{
    m_group->setExclusive(true);
    // Whatever checks a button (a click, an arrow key) chooses its item; the chosen item checked
    // again changes nothing and so runs nothing.
    connect(m_group, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked && !m_showingChoice)
            setItemIndex(id);
    });
}

void TRadioGroup::setCaption(const QString &caption)
{
    m_caption = caption;
    // The title would read '&' as a mnemonic marker.
    QString title = caption;
    title.replace(u'&', QStringLiteral("&&"));
    setTitle(title);
}

void TRadioGroup::setItems(const QStringList &items)
{
    m_items = items;
    if (m_itemIndex >= m_items.size())
        m_itemIndex = -1;
    rebuildButtons();
}

void TRadioGroup::setColumns(int columns)
{
    m_columns = std::max(columns, 1);
    arrangeButtons();
}

void TRadioGroup::setItemIndex(int index)
{
    if (index < -1 || index >= m_items.size() || index == m_itemIndex)
        return;
    m_itemIndex = index;
    showChecked();
    if (index < 0)
        return;
    // A copy: the handler may replace OnClick while it runs.
    const TNotifyEvent handler = OnClick;
    if (handler)
        handler(this);
}

QRadioButton *TRadioGroup::Button(int index) const
{
    return index >= 0 && index < m_buttons.size() ? m_buttons.at(index) : nullptr;
}

QRect TRadioGroup::itemRect(int index, int count, int columns, QSize size, int captionHeight)
{
    if (count <= 0 || index < 0 || index >= count)
        return {};
    columns = std::max(columns, 1);
    const int perColumn = (count + columns - 1) / columns;
    const int column = index / perColumn;
    const int row = index % perColumn;
    const int columnWidth = (size.width() - kWidthReserve) / columns;
    const int rowsHeight = std::max(size.height() - captionHeight, 0);
    // Row edges from the whole height, so rounding never piles up at the bottom.
    const int top = captionHeight + row * rowsHeight / perColumn;
    const int bottom = captionHeight + (row + 1) * rowsHeight / perColumn;
    return QRect(kColumnLeft + column * columnWidth, top, columnWidth, bottom - top);
}

void TRadioGroup::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QFontMetrics metrics = fontMetrics();
    const int lineY = metrics.height() / 2;
    const QRect frame(0, lineY, width() - 2, height() - lineY - 2);
    painter.setPen(QColor::fromRgb(kEtchDark));
    painter.drawRect(frame);
    painter.setPen(QColor::fromRgb(kEtchLight));
    painter.drawRect(frame.translated(1, 1));

    if (m_caption.isEmpty())
        return;
    // The caption's own blanks make the gap in the line; the text is drawn as written.
    const QRect title(kCaptionLeft, 0, metrics.horizontalAdvance(m_caption), metrics.height());
    painter.fillRect(title, palette().color(backgroundRole()));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_caption);
}

void TRadioGroup::resizeEvent(QResizeEvent *event)
{
    QGroupBox::resizeEvent(event);
    arrangeButtons();
}

void TRadioGroup::changeEvent(QEvent *event)
{
    QGroupBox::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        arrangeButtons();
}

void TRadioGroup::rebuildButtons()
{
    qDeleteAll(m_buttons);
    m_buttons.clear();
    for (int i = 0; i < m_items.size(); ++i) {
        QString text = m_items.at(i);
        text.replace(u'&', QStringLiteral("&&"));
        auto *button = new CellRadioButton(text, this);
        m_group->addButton(button, i);
        m_buttons.append(button);
        button->show();
    }
    showChecked();
    arrangeButtons();
}

void TRadioGroup::arrangeButtons()
{
    const int captionHeight = fontMetrics().height();
    for (int i = 0; i < m_buttons.size(); ++i)
        m_buttons.at(i)->setGeometry(
            itemRect(i, int(m_buttons.size()), m_columns, size(), captionHeight));
}

void TRadioGroup::showChecked()
{
    m_showingChoice = true;
    // An exclusive group never lets its checked button go, so step out of it to clear.
    m_group->setExclusive(false);
    for (int i = 0; i < m_buttons.size(); ++i)
        m_buttons.at(i)->setChecked(i == m_itemIndex);
    m_group->setExclusive(true);
    m_showingChoice = false;
}
