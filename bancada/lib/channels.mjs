// Labels of the data channels, on both peer connections.
export const RELIABLE = "_reliable";
export const LOSSY = "_lossy";
