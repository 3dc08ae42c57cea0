// The helper's phone for the test bench.
export { Celular, Mode, PhoneError, TRACK_NAME, TOPIC, PHOTO_FILE, PHOTO_META, decodeKey } from "./celular.mjs";
export { VIDEO_FILE } from "./video.mjs";
