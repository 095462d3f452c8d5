// The globals, commands and events that the Quorvin desktop shell gives to pages of the dashboard
// in its main window. In a browser tab none of them exist: test for the globals before use.

export {};

declare global {
  /** What the shell offers; read-only, present before the page's own scripts run. */
  interface QuorvinNativeFeatures {
    readonly platform: 'linux';
    readonly version: string;
    readonly oauth: boolean;
    readonly push: false;
    readonly desktopNotifications: boolean;
  }

  /** The startup page's input; present in every top-level document of the main window. */
  interface QuorvinStartup {
    readonly dashboard: string;
    readonly catalog: {
      readonly defaultLocale: string;
      readonly messages: Readonly<Record<string, { readonly unavailable: string; readonly retry: string }>>;
    };
    readonly minimumAndroidWebView: number;
  }

  /** A clicked desktop notification that waits for the page to handle it. */
  interface QuorvinOpenedNotification {
    /** The notification's id, a signed 32-bit integer. */
    id: number;
    /** The dashboard route given when it was shown. */
    path: string;
  }

  /** The five commands: the keys each one reads, what it resolves with, and its own error texts. */
  interface QuorvinCommands {
    open_native_oauth: {
      args: { url: string };
      result: null;
      error:
        | 'Native OAuth is unavailable in this window'
        | 'Invalid native sign-in URL'
        | 'Native sign-in callbacks are unavailable'
        | 'Could not open the system browser';
    };
    read_native_oauth_callback: {
      args: { state: string };
      /** The whole callback link, or null while none has arrived for this state. */
      result: string | null;
      error:
        | 'Native OAuth is unavailable in this window'
        | 'Invalid native sign-in state'
        | 'Native sign-in callbacks are unavailable';
    };
    show_desktop_notification: {
      args: { binding: string; messageId: string; path: string };
      result: null;
      error:
        | 'Invalid desktop notification'
        | 'Notification queue unavailable'
        | 'Could not show desktop notification';
    };
    read_desktop_notification: {
      args: { binding: string };
      result: QuorvinOpenedNotification | null;
      error: 'Invalid desktop notification' | 'Notification queue unavailable';
    };
    ack_desktop_notification: {
      /** `id` must be an integer in the signed 32-bit range. */
      args: { binding: string; id: number };
      result: null;
      error: 'Invalid desktop notification' | 'Notification queue unavailable';
    };
  }

  type QuorvinCommandName = keyof QuorvinCommands;

  /**
   * Every text a call can be rejected with: the command's own texts, or the bridge's, which
   * name the command ("Command show_desktop_notification not allowed by ACL") or, for arguments
   * that cannot be taken, begin "invalid args" and name the key and the command.
   */
  type QuorvinCommandError<C extends string = QuorvinCommandName> =
    | (C extends QuorvinCommandName ? QuorvinCommands[C]['error'] : never)
    | `Command ${C} not allowed by ACL`
    | `Command ${C} not found`
    | `invalid args \`${string}\` for command \`${C}\`: ${string}`;

  interface QuorvinIpc {
    /**
     * Calls a command. The promise resolves with the command's success value and rejects with
     * a string, one of QuorvinCommandError<C>; never with an Error object.
     */
    invoke<C extends QuorvinCommandName>(
      command: C,
      args: QuorvinCommands[C]['args'],
    ): Promise<QuorvinCommands[C]['result']>;
  }

  interface Window {
    readonly __QUORVIN_VARNOK_NATIVE__?: QuorvinNativeFeatures;
    readonly __QUORVIN_STARTUP__?: QuorvinStartup;
    readonly __QUORVIN_IPC__?: QuorvinIpc;
  }

  interface WindowEventMap {
    /** A desktop notification was clicked: call read_desktop_notification, then ack it. */
    'quorvin:desktop-notification': Event;
    /** A sign-in callback arrived: call read_native_oauth_callback with the sign-in's state. */
    'quorvin:native-oauth-callback': Event;
  }
}
