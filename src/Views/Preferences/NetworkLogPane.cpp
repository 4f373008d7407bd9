#include "Views/Preferences/NetworkLogPane.hpp"

#include "Core/EnumText.hpp"
#include "Core/Signal.hpp"
#include "Services/NetworkLogStore.hpp"
#include "Views/Preferences/SettingsAdvancedDisclosure.hpp"
#include "Views/Preferences/SettingsCard.hpp"
#include "Views/Preferences/SettingsSectionHeader.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <functional>
#include <unordered_map>

namespace quillmere {

namespace {

using Tint = NetworkLogPaneModel::Tint;

enum class TextStyle { body, subheadline, footnote, caption2 };

QFont styledFont(TextStyle style, bool monospaced = false, QFont::Weight weight = QFont::Normal) {
    QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
    const double base = QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10.0;
    double scale = 1.0;
    switch (style) {
    case TextStyle::body:
        scale = 1.0;
        break;
    case TextStyle::subheadline:
        scale = 0.92;
        break;
    case TextStyle::footnote:
        scale = 0.85;
        break;
    case TextStyle::caption2:
        scale = 0.77;
        break;
    }
    font.setPointSizeF(base * scale);
    font.setWeight(weight);
    return font;
}

const char* tintName(Tint tint) {
    static constexpr EnumTextTable<Tint, 6> kNames{{
        {Tint::primary, "primary"},
        {Tint::secondary, "secondary"},
        {Tint::tertiary, "tertiary"},
        {Tint::green, "green"},
        {Tint::orange, "orange"},
        {Tint::red, "red"},
    }};
    return enumText(kNames, tint, "primary").data();
}

QColor tintColor(Tint tint, const QPalette& palette) {
    QColor text = palette.color(QPalette::WindowText);
    switch (tint) {
    case Tint::primary:
        return text;
    case Tint::secondary:
        text.setAlphaF(0.62f);
        return text;
    case Tint::tertiary:
        text.setAlphaF(0.38f);
        return text;
    case Tint::green:
        return QColor(52, 199, 89);
    case Tint::orange:
        return QColor(255, 149, 0);
    case Tint::red:
        return QColor(255, 59, 48);
    }
    return text;
}

void applyTint(QLabel* label, Tint tint) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, tintColor(tint, label->palette()));
    label->setPalette(palette);
    label->setProperty("tint", tintName(tint));
}

QLabel* makeLabel(const QString& text, const char* name, TextStyle style, Tint tint, QWidget* parent,
                  bool monospaced = false, QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setFont(styledFont(style, monospaced, weight));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    applyTint(label, tint);
    return label;
}

// Text in the badge's colour on a capsule of that colour at 15 %.
class CapsuleLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            QColor fill = palette().color(QPalette::WindowText);
            fill.setAlphaF(0.15f);
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
            p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        }
        QLabel::paintEvent(event);
    }
};

QLabel* makeCapsule(const NetworkLogPaneModel::Badge& badge, const char* name, QWidget* parent) {
    auto* label = new CapsuleLabel(QString::fromStdString(badge.text), parent);
    label->setObjectName(name);
    label->setFont(styledFont(TextStyle::caption2, false, QFont::Medium));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setContentsMargins(5, 1, 5, 1);
    applyTint(label, badge.tint);
    return label;
}

// One line of text that gives up its middle, not its ends, when it lacks room.
class MiddleElidedLabel : public QLabel {
public:
    MiddleElidedLabel(QString text, QWidget* parent) : QLabel(parent), full_(std::move(text)) {
        setToolTip(full_);
        setProperty("fullText", full_);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setText(full_);
    }
    QSize minimumSizeHint() const override {
        return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 8, QLabel::minimumSizeHint().height()};
    }
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(full_) + 2, QLabel::sizeHint().height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, contentsRect().width()));
    }

private:
    QString full_;
};

// The page's three summary symbols, drawn rather than looked up so that they look the same on
// every desktop theme and take the tint exactly.
QPixmap symbolPixmap(const std::string& symbol, const QColor& color, int extent, qreal ratio) {
    QPixmap pixmap(QSize(extent, extent) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const qreal e = extent;
    if (symbol == "exclamationmark.triangle.fill") {
        QPainterPath triangle;
        triangle.moveTo(e * 0.5, e * 0.06);
        triangle.lineTo(e * 0.97, e * 0.92);
        triangle.lineTo(e * 0.03, e * 0.92);
        triangle.closeSubpath();
        p.drawPath(triangle);
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.drawRoundedRect(QRectF(e * 0.45, e * 0.32, e * 0.1, e * 0.34), e * 0.04, e * 0.04);
        p.drawEllipse(QRectF(e * 0.44, e * 0.72, e * 0.12, e * 0.12));
    } else if (symbol == "paperplane.fill") {
        QPainterPath plane;
        plane.moveTo(e * 0.04, e * 0.42);
        plane.lineTo(e * 0.96, e * 0.06);
        plane.lineTo(e * 0.62, e * 0.95);
        plane.lineTo(e * 0.47, e * 0.56);
        plane.closeSubpath();
        p.drawPath(plane);
    } else {  // "lock.fill"
        p.drawRoundedRect(QRectF(e * 0.16, e * 0.44, e * 0.68, e * 0.52), e * 0.08, e * 0.08);
        QPen shackle(color, e * 0.11);
        p.setPen(shackle);
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(e * 0.3, e * 0.08, e * 0.4, e * 0.6), 0, 180 * 16);
        p.drawLine(QPointF(e * 0.3, e * 0.38), QPointF(e * 0.3, e * 0.46));
        p.drawLine(QPointF(e * 0.7, e * 0.38), QPointF(e * 0.7, e * 0.46));
    }
    return pixmap;
}

QWidget* padded(QWidget* parent, const char* name, QBoxLayout*& inner, QBoxLayout::Direction direction, int spacing,
                int horizontal, int vertical) {
    auto* widget = new QWidget(parent);
    widget->setObjectName(name);
    inner = new QBoxLayout(direction, widget);
    inner->setContentsMargins(horizontal, vertical, horizontal, vertical);
    inner->setSpacing(spacing);
    return widget;
}

// Stands below the last built row while more rows wait; being painted means it came on screen.
class MoreRowsSentinel : public QWidget {
public:
    MoreRowsSentinel(QWidget* parent, std::function<void()> onShown) : QWidget(parent), onShown_(std::move(onShown)) {
        setObjectName("moreRows");
        setFixedHeight(48);
    }

protected:
    void paintEvent(QPaintEvent*) override { onShown_(); }

private:
    std::function<void()> onShown_;
};

QWidget* buildEntryRow(const NetworkLogPaneModel::Row& row, QWidget* parent) {
    QBoxLayout* stack = nullptr;
    QWidget* widget = padded(parent, "entryRow", stack, QBoxLayout::TopToBottom, 3, 16, 10);

    auto* first = new QHBoxLayout();
    first->setSpacing(8);
    first->addWidget(
        makeLabel(QString::fromStdString(row.time), "time", TextStyle::footnote, Tint::secondary, widget, true));
    first->addWidget(makeLabel(QString::fromStdString(row.purpose), "purpose", TextStyle::body, Tint::primary, widget));
    if (row.contentBadge) first->addWidget(makeCapsule(*row.contentBadge, "contentBadge", widget));
    if (row.repeatMark) {
        first->addWidget(makeLabel(QString::fromStdString(*row.repeatMark), "repeatMark", TextStyle::footnote,
                                   Tint::secondary, widget, true));
    }
    first->addStretch(1);
    if (row.latency) {
        first->addWidget(makeLabel(QString::fromStdString(*row.latency), "latency", TextStyle::footnote,
                                   Tint::secondary, widget, true));
    }
    if (row.statusBadge) {
        first->addWidget(makeLabel(QString::fromStdString(row.statusBadge->text), "statusBadge", TextStyle::footnote,
                                   row.statusBadge->tint, widget, true, QFont::Medium));
    }
    for (int i = 0; i < first->count(); ++i) first->setAlignment(first->itemAt(i)->widget(), Qt::AlignVCenter);
    stack->addLayout(first);

    auto* second = new QHBoxLayout();
    second->setSpacing(6);
    auto* request = new MiddleElidedLabel(QString::fromStdString(row.requestLine), widget);
    request->setObjectName("requestLine");
    request->setFont(styledFont(TextStyle::footnote, true));
    request->setTextInteractionFlags(Qt::TextSelectableByMouse);
    applyTint(request, Tint::secondary);
    second->addWidget(request, 0, Qt::AlignVCenter);
    if (row.size) {
        second->addWidget(
            makeLabel(QString::fromStdString(*row.size), "size", TextStyle::footnote, Tint::tertiary, widget), 0,
            Qt::AlignVCenter);
    }
    second->addStretch(1);
    stack->addLayout(second);

    if (row.error) {
        auto* error = makeLabel(QString::fromStdString(*row.error), "error", TextStyle::footnote, Tint::red, widget);
        error->setWordWrap(true);
        error->setMaximumHeight(error->fontMetrics().lineSpacing() * 2 + 1);  // at most two lines
        stack->addWidget(error);
    }
    return widget;
}

QWidget* buildDestinationRow(const NetworkLogPaneModel::Destination& destination, QWidget* parent) {
    QBoxLayout* stack = nullptr;
    QWidget* widget = padded(parent, "destinationRow", stack, QBoxLayout::TopToBottom, 4, 16, 10);
    stack->addWidget(
        makeLabel(QString::fromStdString(destination.host), "host", TextStyle::body, Tint::primary, widget, true));
    auto* detail = makeLabel(QString::fromStdString(destination.detail), "detail", TextStyle::subheadline,
                             Tint::secondary, widget);
    detail->setWordWrap(true);
    stack->addWidget(detail);
    return widget;
}

}  // namespace

namespace {
constexpr std::size_t rowBatch = 30;
}  // namespace

struct NetworkLogPane::Parts {
    explicit Parts(NetworkLogStore& s) : store(s), model(s) {}

    struct RowView {
        NetworkLogEntry entry;
        QWidget* row = nullptr;
        SettingsRowDivider* divider = nullptr;
    };

    NetworkLogStore& store;
    NetworkLogPaneModel model;
    SettingsCard* summaryCard = nullptr;
    QLabel* summaryIcon = nullptr;
    QLabel* summaryText = nullptr;
    QPushButton* clear = nullptr;
    SettingsCard* emptyCard = nullptr;
    SettingsCard* requestsCard = nullptr;
    SettingsAdvancedDisclosure* disclosure = nullptr;
    std::vector<RowView> rows;  // the first entries of the log, in the store's order
    // Rows are built a batch at a time, as the end of the built ones comes on screen.
    std::size_t builtLimit = rowBatch;
    MoreRowsSentinel* moreRows = nullptr;
    bool extendPending = false;
    std::shared_ptr<std::atomic<bool>> refreshPending = std::make_shared<std::atomic<bool>>(false);
    SignalConnection storeConnection;
};

NetworkLogPane::NetworkLogPane(QWidget* parent) : NetworkLogPane(NetworkLogStore::shared(), parent) {}

NetworkLogPane::NetworkLogPane(NetworkLogStore& store, QWidget* parent)
    : QWidget(parent), parts_(std::make_unique<Parts>(store)) {
    setObjectName("networkLogPane");
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(16);

    auto* intro = makeLabel(NetworkLogPaneModel::introText, "intro", TextStyle::body, Tint::secondary, this);
    intro->setWordWrap(true);
    page->addWidget(intro);

    // Session summary.
    parts_->summaryCard = new SettingsCard(this);
    parts_->summaryCard->setProperty("role", "sessionSummary");
    {
        QBoxLayout* line = nullptr;
        QWidget* content = padded(parts_->summaryCard, "sessionSummary", line, QBoxLayout::LeftToRight, 8, 16, 10);
        parts_->summaryIcon = new QLabel(content);
        parts_->summaryIcon->setObjectName("summaryIcon");
        line->addWidget(parts_->summaryIcon, 0, Qt::AlignTop);
        parts_->summaryText = makeLabel(QString(), "summaryText", TextStyle::subheadline, Tint::secondary, content);
        parts_->summaryText->setWordWrap(true);
        parts_->summaryText->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        line->addWidget(parts_->summaryText, 1, Qt::AlignTop);
        parts_->summaryCard->rows()->addWidget(content);
    }
    page->addWidget(parts_->summaryCard);

    // Requests.
    auto* requests = new QVBoxLayout();
    requests->setSpacing(12);
    auto* header = new QHBoxLayout();
    header->addWidget(new SettingsSectionHeader(NetworkLogPaneModel::requestsTitle, this), 0, Qt::AlignVCenter);
    header->addStretch(1);
    parts_->clear = new QPushButton(NetworkLogPaneModel::clearTitle, this);
    parts_->clear->setObjectName("clearButton");
    parts_->clear->setFont(styledFont(TextStyle::footnote));
    parts_->clear->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    header->addWidget(parts_->clear, 0, Qt::AlignVCenter);
    requests->addLayout(header);

    parts_->emptyCard = new SettingsCard(this);
    parts_->emptyCard->setProperty("role", "emptyRequests");
    {
        auto* empty =
            makeLabel(NetworkLogPaneModel::emptyText, "emptyText", TextStyle::body, Tint::secondary, parts_->emptyCard);
        empty->setAlignment(Qt::AlignCenter);
        empty->setContentsMargins(0, 24, 0, 24);
        parts_->emptyCard->rows()->addWidget(empty);
    }
    requests->addWidget(parts_->emptyCard);
    parts_->requestsCard = new SettingsCard(this);
    parts_->requestsCard->setProperty("role", "requests");
    parts_->moreRows = new MoreRowsSentinel(parts_->requestsCard, [this] {
        if (parts_->extendPending) return;
        parts_->extendPending = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                parts_->extendPending = false;
                parts_->builtLimit = parts_->rows.size() + rowBatch;
                refresh();
            },
            Qt::QueuedConnection);
    });
    requests->addWidget(parts_->requestsCard);
    page->addLayout(requests);

    // Where the application connects.
    parts_->disclosure = new SettingsAdvancedDisclosure(NetworkLogPaneModel::destinationsTitle, this);
    parts_->disclosure->setObjectName("destinationsDisclosure");
    {
        parts_->disclosure->content()->setSpacing(12);
        auto* card = new SettingsCard(parts_->disclosure);
        card->setProperty("role", "destinations");
        for (const auto& destination : NetworkLogPaneModel::knownDestinations()) {
            card->rows()->addWidget(buildDestinationRow(destination, card));
            if (destination.dividerBelow) card->rows()->addWidget(new SettingsRowDivider(card));
        }
        parts_->disclosure->content()->addWidget(card);
        auto* note = makeLabel(NetworkLogPaneModel::destinationsNote, "destinationsNote", TextStyle::subheadline,
                               Tint::secondary, parts_->disclosure);
        note->setWordWrap(true);
        parts_->disclosure->content()->addWidget(note);
    }
    parts_->disclosure->onExpandedChanged([this](bool expanded) { parts_->model.destinationsExpanded = expanded; });
    page->addWidget(parts_->disclosure);
    page->addStretch(1);

    QObject::connect(parts_->clear, &QPushButton::clicked, this, [this] {
        parts_->model.clear();
        refresh();
    });

    // The store may announce a change from any thread; the page renders on its own, once per
    // burst of changes.
    parts_->storeConnection = store.entriesChanged.connect([this, pending = parts_->refreshPending] {
        if (pending->exchange(true)) return;
        QMetaObject::invokeMethod(
            this,
            [this, pending] {
                pending->store(false);
                refresh();
            },
            Qt::QueuedConnection);
    });

    refresh();
}

NetworkLogPane::~NetworkLogPane() { parts_->storeConnection.disconnect(); }

const NetworkLogPaneModel& NetworkLogPane::model() const { return parts_->model; }

bool NetworkLogPane::destinationsExpanded() const { return parts_->disclosure->isExpanded(); }

void NetworkLogPane::setDestinationsExpanded(bool expanded) { parts_->disclosure->setExpanded(expanded); }

void NetworkLogPane::refresh() {
    const std::vector<NetworkLogEntry> entries = parts_->model.entries();
    const bool empty = entries.empty();

    parts_->summaryCard->setVisible(!empty);
    if (!empty) {
        const auto summary = NetworkLogPaneModel::summarize(entries);
        const int extent = parts_->summaryText->fontMetrics().height();
        parts_->summaryIcon->setPixmap(symbolPixmap(summary.icon.symbol,
                                                    tintColor(summary.icon.tint, parts_->summaryIcon->palette()),
                                                    extent, devicePixelRatioF()));
        parts_->summaryIcon->setProperty("symbol", QString::fromStdString(summary.icon.symbol));
        parts_->summaryIcon->setProperty("tint", tintName(summary.icon.tint));
        parts_->summaryText->setText(QString::fromStdString(summary.text));
    }
    parts_->clear->setVisible(!empty);
    parts_->emptyCard->setVisible(empty);
    parts_->requestsCard->setVisible(false);  // laid out once, when shown again below

    // Rows whose entry did not change are kept; only new or changed ones are built, and only as
    // many as have come on screen.
    std::unordered_map<std::string, Parts::RowView> previous;
    for (auto& view : parts_->rows) previous.emplace(view.entry.id.string(), view);
    // Rows already on hand stay, however far newer requests push them down.
    std::size_t wanted = std::max(parts_->builtLimit, rowBatch);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (previous.count(entries[i].id.string()) != 0) wanted = std::max(wanted, i + 1);
    }
    wanted = std::min(wanted, entries.size());
    QVBoxLayout* list = parts_->requestsCard->rows();
    while (list->count() > 0) delete list->takeAt(0);

    std::vector<Parts::RowView> next;
    next.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
        const NetworkLogEntry& entry = entries[i];
        auto found = previous.find(entry.id.string());
        if (found != previous.end() && found->second.entry == entry) {
            next.push_back(found->second);
            previous.erase(found);
            continue;
        }
        Parts::RowView view{entry, buildEntryRow(NetworkLogPaneModel::entryRow(entry), parts_->requestsCard),
                            new SettingsRowDivider(parts_->requestsCard)};
        next.push_back(view);
    }
    for (auto& [id, stale] : previous) {
        delete stale.row;
        delete stale.divider;
    }
    for (std::size_t i = 0; i < next.size(); ++i) {
        list->addWidget(next[i].row);
        list->addWidget(next[i].divider);
        next[i].row->show();
        next[i].divider->setVisible(i + 1 < entries.size());
    }
    list->addWidget(parts_->moreRows);
    parts_->moreRows->setVisible(next.size() < entries.size());
    parts_->builtLimit = next.size();
    parts_->rows = std::move(next);
    parts_->requestsCard->setVisible(!empty);
}

}  // namespace quillmere
