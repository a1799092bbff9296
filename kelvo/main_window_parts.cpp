// The main window's controllers and what each of them sees: its own controls, the console's state
// and the window's handlers and size through small interfaces, never the window itself.
#include "kelvo/main_window.h"

#include "kelvo/console/send_controller.h"
#include "kelvo/control/activity_indicator.h"
#include "kelvo/control/repeat_engine.h"
#include "kelvo/control/session_control.h"
#include "kelvo/request_list/custom_list.h"

// Builds the window's four controllers, giving each a Controls struct of pointers into m_ui, so
// each controller reaches only the widgets listed for it. The window itself is passed as the
// interfaces they call back through: twice to SessionControl and CustomRequestList, once to
// RepeatEngine and ActivityIndicator. Several widgets sit in two structs, so two controllers act
// on them: send_type and CustomRequestCk are shared by the repeat engine and the custom list, and
// the four session buttons by the session and the custom list. m_ui and m_controller must be set
// before this runs. m_session must exist before its activityStopped signal is connected to
// stopActivityIndicator.
void MainWindow::buildControllers()
{
    SessionControl::Controls session;
    session.ConnectBtn = m_ui.ConnectBtn;
    session.DisconnectBtn = m_ui.DisconnectBtn;
    session.cmdQDXStatus = m_ui.cmdQDXStatus;
    session.cmdCancel = m_ui.cmdCancel;
    session.Reset = m_ui.Reset;
    session.Command1 = m_ui.Command1;
    session.QDXName = m_ui.QDXName;
    session.UserID = m_ui.UserID;
    session.Password = m_ui.Password;
    session.ZEBID = m_ui.ZEBID;
    session.VondrelCtlNode = m_ui.VondrelCtlNode;
    session.txtRequestID = m_ui.txtRequestID;
    session.lblRequestTag = m_ui.lblRequestTag;
    session.lblUserID = m_ui.lblUserID;
    session.lblZEBID = m_ui.lblZEBID;
    session.lblQDepth = m_ui.lblQDepth;
    session.lblRecordReplayState = m_ui.lblRecordReplayState;
    session.lblSessionState = m_ui.lblSessionState;
    session.lblRequestsCanceled = m_ui.lblRequestsCanceled;
    m_session = std::make_unique<SessionControl>(session, m_state, *m_controller, *this, *this);

    RepeatEngine::Controls repeat;
    repeat.RepeatCheck = m_ui.RepeatCheck;
    repeat.RepeatOne = m_ui.RepeatOne;
    repeat.RepeatAll = m_ui.RepeatAll;
    repeat.StopRepeat = m_ui.StopRepeat;
    repeat.timer1delay = m_ui.timer1delay;
    repeat.Timer1 = m_ui.Timer1;
    repeat.CustomRequestCk = m_ui.CustomRequestCk;
    repeat.send_type = m_ui.send_type;
    m_repeat = std::make_unique<RepeatEngine>(repeat, *this);

    m_indicator = std::make_unique<ActivityIndicator>(*m_ui.SweeperPic, m_state.Sweeper(), *this);
    connect(m_session.get(), &SessionControl::activityStopped, this, &MainWindow::stopActivityIndicator);

    CustomRequestList::Controls custom;
    custom.send_type = m_ui.send_type;
    custom.Maint_Btn = m_ui.Maint_Btn;
    custom.Custom_Btn = m_ui.Custom_Btn;
    custom.CustomRequestCk = m_ui.CustomRequestCk;
    custom.fraCustomRequests = m_ui.fraCustomRequests;
    custom.ConnectBtn = m_ui.ConnectBtn;
    custom.DisconnectBtn = m_ui.DisconnectBtn;
    custom.cmdQDXStatus = m_ui.cmdQDXStatus;
    custom.cmdCancel = m_ui.cmdCancel;
    custom.cmdLoadCustomList = m_ui.cmdLoadCustomList;
    custom.cmdSaveCustomList = m_ui.cmdSaveCustomList;
    custom.cmdOpenCapture = m_ui.cmdOpenCapture;
    m_customList = std::make_unique<CustomRequestList>(custom, m_state, *this, *this);
    m_customList->setFiles(this);
}
